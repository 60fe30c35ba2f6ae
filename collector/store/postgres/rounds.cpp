// The PostgreSQL store's rounds: the starts kept and the figures of a changed round made again,
// with no report saved meanwhile, and a round's schools read. The writer keeps the figures as
// reports arrive (writer.cpp).
#include <algorithm>

#include "store/postgres/db.h"

namespace netcheck::collector::postgres {
namespace {

// The starts a result of "SELECT start FROM rounds" holds, ascending (as the store compares
// stored times, byte by byte).
std::vector<std::string> startsOf(const Result& r) {
    std::vector<std::string> starts;
    for (int i = 0; i < PQntuples(r.get()); ++i) starts.push_back(text(r, i, 0));
    std::sort(starts.begin(), starts.end());
    return starts;
}

}  // namespace

// In one transaction that holds the reports against writes: a save on another connection (of
// this collector or another) waits, and then counts its report under the new rounds; one that
// was running is committed first, and is in the reports the figures are made from.
bool keepRounds(Db& d, const std::vector<std::string>& starts, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const auto failed = [&](const Result& r, bool inTransaction = true) {
        if (ok(r)) return false;
        error = "cannot keep the rounds: " + oneLine(PQerrorMessage(d.connection));
        if (inTransaction) {
            const Result undone(PQexec(d.connection, "ROLLBACK"));
        }
        return true;
    };
    const Result before = run(d, "SELECT start FROM rounds", {});
    if (failed(before, false)) return false;
    if (startsOf(before) == starts) return true;
    // Making a round again reads all its reports: no limit of a second here, but one of a
    // minute on waiting for the reports and on the work.
    if (failed(run(d, "BEGIN", {}, false), false) ||
        failed(run(d, "SET LOCAL statement_timeout = '60s'", {}, false)) ||
        failed(run(d, "LOCK TABLE reports IN SHARE ROW EXCLUSIVE MODE", {}, false)))
        return false;
    // Read again under the lock: another collector may have kept them meanwhile.
    const Result kept = run(d, "SELECT start FROM rounds", {}, false);
    if (failed(kept)) return false;
    const std::vector<std::string> old = startsOf(kept);
    if (old != starts) {
        if (failed(run(d, "DELETE FROM rounds", {}, false)) ||
            failed(run(d, "UPDATE rounds_made SET generation = generation + 1", {}, false)))
            return false;
        for (const std::string& start : starts)
            if (failed(run(d, "INSERT INTO rounds (start) VALUES ($1)", {start}, false)))
                return false;
        if (failed(run(d,
                       "DELETE FROM round_schools WHERE round_start NOT IN (SELECT start FROM "
                       "rounds)",
                       {}, false)))
            return false;
        for (const RoundSpan& span : changedRounds(old, starts)) {
            std::vector<std::string> bounds{span.start};
            if (span.end) bounds.push_back(*span.end);
            if (failed(run(d, "DELETE FROM round_schools WHERE round_start = $1", {span.start},
                           false)) ||
                failed(run(d,
                           roundFill("$1::text", span.end ? std::optional<std::string>("$2::text")
                                                          : std::nullopt),
                           bounds, false)))
                return false;
        }
    }
    return !failed(run(d, "COMMIT", {}, false));
}

namespace {

// A name's figures change only in a transaction that its trigger writes into changed_by (any
// writer's, of this version or an earlier one). Every transaction with an id below the oldest
// one running when a read begins has ended, and the read sees what it did; so the next read
// takes those from that oldest one on. Writers side by side commit in any order, which a mark
// by report ids would miss. The mark is "GENERATION/OLDEST"; figures made again since
// (rounds_made) are read whole. `keys` selects (latest_id, reports, first_at) from `table`
// where `where` holds, its parameters from $2 on `parameters`.
bool schoolsChanged(Db& d, const std::string& table, const std::string& where,
                    std::vector<std::string> parameters, std::string* mark,
                    const std::function<void()>& afresh, const VisitSchool& visit) {
    const Result unlimited(PQexec(d.connection, "SET statement_timeout = 0"));
    const std::string columns = "SELECT latest_id, reports, first_at FROM " + table + " WHERE ";
    // The next transaction id too: a mark past it was made on another database (one restored
    // from a copy under a running collector), whose changes it would never see.
    const Result now = run(d,
                           "SELECT (SELECT generation FROM rounds_made)::text || '/' || "
                           "pg_snapshot_xmin(pg_current_snapshot())::text, "
                           "pg_snapshot_xmax(pg_current_snapshot())::text",
                           {});
    std::string since;
    if (mark && ok(now) && PQntuples(now.get()) == 1) {
        const std::string taken = text(now, 0, 0);
        const auto slash = mark->find('/');
        const bool sameGeneration = slash != std::string::npos &&
                                    mark->substr(0, slash) == taken.substr(0, taken.find('/'));
        if (sameGeneration && std::stoull(mark->substr(slash + 1)) <= std::stoull(text(now, 0, 1)))
            since = mark->substr(slash + 1);
        else if (afresh)
            afresh();
    }
    std::string condition = where;
    if (!since.empty()) {
        parameters.push_back(since);
        condition += " AND changed_by >= $" + std::to_string(parameters.size()) + "::xid8";
    }
    // The keys a few thousand at a time through a cursor: a reply that held every school's
    // keys at once was some 55 MB at 500,000 schools.
    constexpr int keysAtOnce = 4096;
    bool whole = ok(now) && PQntuples(now.get()) == 1 && ok(run(d, "BEGIN", {}, false)) &&
                 ok(run(d, "DECLARE changed NO SCROLL CURSOR FOR " + columns + condition,
                        parameters, false));
    bool wanted = true;
    const VisitSchool counted = [&](const SchoolRow& school) { return wanted = visit(school); };
    while (whole && wanted) {
        const Result keys =
            run(d, "FETCH FORWARD " + std::to_string(keysAtOnce) + " FROM changed", {}, false);
        whole = ok(keys) && visitSchools(d, keys, counted);
        if (PQntuples(keys.get()) < keysAtOnce) break;
    }
    const Result ended(PQexec(d.connection, whole ? "COMMIT" : "ROLLBACK"));
    whole = whole && PQresultStatus(ended.get()) == PGRES_COMMAND_OK;
    if (whole && mark) *mark = text(now, 0, 0);
    const Result limited(PQexec(d.connection, "SET statement_timeout = '1s'"));
    return whole;
}

}  // namespace

bool schoolsInRound(Db& d, const std::string& start, std::string* mark,
                    const std::function<void()>& afresh, const VisitSchool& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return schoolsChanged(d, "round_schools", "round_start = $1", {start}, mark, afresh, visit);
}

// Of all time the read filters every name's row by its mark, with no index to keep on saves.
bool schoolsChangedSince(Db& d, std::string& mark, const std::function<void()>& afresh,
                         const VisitSchool& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return schoolsChanged(d, "school_summary", "true", {}, &mark, afresh, visit);
}

}  // namespace netcheck::collector::postgres
