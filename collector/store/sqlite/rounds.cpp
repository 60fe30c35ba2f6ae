// The SQLite store's rounds: their figures folded in with the summary, the starts kept and the
// figures of a changed round made again, and a round's schools read.
#include <algorithm>

#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

// Each report past the summary's fold, in the last kept round that starts at or before it (the
// rounds' key finds it); one before the first, or with no rounds kept, in none.
std::string roundsFold() {
    return std::string(
               "INSERT INTO round_schools (round_start, school, first_id, first_at, latest_id, "
               "latest_at, reports) SELECT round_start, school, id, received_at, id, received_at, "
               "1 FROM (SELECT (SELECT max(start) FROM rounds WHERE start <= r.received_at) AS "
               "round_start, r.school, r.id, r.received_at FROM reports AS r WHERE r.id > "
               "(SELECT folded FROM summary_state)) WHERE round_start IS NOT NULL ") +
           roundMerge;
}

namespace {

// The starts the database keeps, ascending.
bool keptStarts(Db& d, std::vector<std::string>& starts) {
    starts.clear();
    Query q(d.db, "SELECT start FROM rounds");
    if (!q.visit([&] {
            starts.push_back(q.text(0));
            return true;
        }))
        return false;
    std::sort(starts.begin(), starts.end());
    return true;
}

}  // namespace

// In one transaction: the reports not yet folded counted under the rounds they arrived in, then
// the new starts, the figures of the rounds no longer kept dropped, and those of each round
// whose span changed made again from the reports in it.
bool keepRounds(Db& d, const std::vector<std::string>& starts, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    std::vector<std::string> kept;
    if (!keptStarts(d, kept)) {
        error = sqlite3_errmsg(d.db);
        return false;
    }
    if (kept == starts) return true;
    if (!stillThere(d, error)) return false;
    // Making a round again reads all its reports: the writer's second is no limit for the wait
    // here (writers wait for it as for any write, a second at most).
    sqlite3_busy_timeout(d.db, 60'000);
    const bool begun =
        sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(d.db, 1000);
    // Read again inside: another collector on the file may have kept them meanwhile.
    bool done = begun && folded(d, true) && keptStarts(d, kept);
    if (done && kept != starts) {
        done = change(d, "DELETE FROM rounds", {}) &&
               change(d, "UPDATE rounds_made SET generation = generation + 1", {});
        for (const std::string& start : starts)
            done = done && change(d, "INSERT INTO rounds (start) VALUES (?1)", {start});
        done = done && change(d,
                              "DELETE FROM round_schools WHERE round_start NOT IN (SELECT start "
                              "FROM rounds)",
                              {});
        for (const RoundSpan& span : changedRounds(kept, starts)) {
            std::vector<Value> bounds{span.start};
            if (span.end) bounds.push_back(*span.end);
            done =
                done &&
                change(d, "DELETE FROM round_schools WHERE round_start = ?1", {span.start}) &&
                change(d,
                       roundFill("?1", span.end ? std::optional<std::string>("?2") : std::nullopt),
                       bounds);
        }
    }
    if (done && sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = "cannot keep the rounds: " + std::string(sqlite3_errmsg(d.db));
    if (begun) sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

namespace {

// The one writer takes report ids in the order it commits, and a fold that changes a name's
// figures makes its latest one of the reports it folds: a name changed since a read has a latest
// above every latest that read saw. Retention changes figures without a new latest, and raises
// the generation instead. The mark is "GENERATION/ID"; figures made again since (rounds_made)
// are read whole. `keys` selects (latest_id, reports, first_at) of latest_id > ?2.
bool schoolsChanged(Db& d, Query& keys, std::string* mark, const std::function<void()>& afresh,
                    const VisitSchool& visit) {
    Query made(d.db, "SELECT generation FROM rounds_made");
    if (!made.step()) return false;
    const std::string generation = std::to_string(made.number(0));
    long long seen = 0;
    if (mark) {
        const auto slash = mark->find('/');
        if (slash != std::string::npos && mark->substr(0, slash) == generation) {
            seen = std::stoll(mark->substr(slash + 1));
        } else if (afresh) {
            afresh();
        }
    }
    sqlite3_bind_int64(keys.s, 2, seen);
    const bool whole = visitSchools(d, keys, [&](const SchoolRow& school) {
        seen = std::max(seen, school.latest.id);
        return visit(school);
    });
    if (whole && mark) *mark = generation + "/" + std::to_string(seen);
    return whole;
}

}  // namespace

bool schoolsInRound(Db& d, const std::string& start, std::string* mark,
                    const std::function<void()>& afresh, const VisitSchool& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!folded(d)) return false;
    Query keys(d.db,
               "SELECT latest_id, reports, first_at FROM round_schools WHERE round_start = ?1 "
               "AND latest_id > ?2");
    sqlite3_bind_text(keys.s, 1, start.data(), static_cast<int>(start.size()), SQLITE_STATIC);
    return schoolsChanged(d, keys, mark, afresh, visit);
}

bool schoolsChangedSince(Db& d, std::string& mark, const std::function<void()>& afresh,
                         const VisitSchool& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!folded(d)) return false;
    Query keys(d.db,
               "SELECT latest_id, reports, first_at FROM school_summary WHERE latest_id > ?2");
    return schoolsChanged(d, keys, &mark, afresh, visit);
}

}  // namespace netcheck::collector::sqlite
