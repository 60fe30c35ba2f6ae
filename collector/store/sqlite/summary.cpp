// The SQLite store's summary: how far it has taken the reports in, made for a database written
// before it was kept, folded up to the reports, and the counts the dashboard reads from it.
#include <chrono>

#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

const char* const summaryStateSchema = R"sql(
CREATE TABLE IF NOT EXISTS summary_state (folded INTEGER NOT NULL);
INSERT INTO summary_state SELECT (SELECT coalesce(max(id), 0) FROM reports)
  WHERE NOT EXISTS (SELECT 1 FROM summary_state);
)sql";

namespace {

// The summary, on SQLite, is brought up to the reports in steps rather than with every batch:
// a batch from schools at random would rewrite a page of the summary for nearly every report
// in it, and the writer's commits would carry half as many pages again. summary_state says up
// to which report the summary has taken in; the reports past it are folded in by the writer
// once a few thousand have gathered, and by every read and retention before they look at the
// summary, each in one transaction, so a read still sees every report answered as stored.
// Folding commutes (sums, and the latest and first reports by id), so its order is no matter;
// a report is counted in the round it falls in among those kept when it is folded, so changing
// the rounds folds first.
const std::string foldChanges =
    "INSERT INTO school_summary (school, latest_id, latest_at, first_id, first_at, reports) "
    "SELECT school, id, received_at, id, received_at, 1 FROM reports "
    "WHERE id > (SELECT folded FROM summary_state) ON CONFLICT (school) DO UPDATE SET "
    "reports = reports + excluded.reports, "
    "latest_at = CASE WHEN excluded.latest_id > latest_id THEN excluded.latest_at "
    "ELSE latest_at END, latest_id = max(latest_id, excluded.latest_id), "
    "first_at = CASE WHEN excluded.first_id < first_id THEN excluded.first_at ELSE first_at END, "
    "first_id = min(first_id, excluded.first_id); "
    "INSERT INTO carrier_counts (carriers, shard, reports) SELECT carriers, 0, count(*) "
    "FROM reports WHERE id > (SELECT folded FROM summary_state) GROUP BY carriers "
    "ON CONFLICT (carriers, shard) DO UPDATE SET reports = reports + excluded.reports; "
    "INSERT INTO period_counts (period, shard, reports) SELECT " +
    periodSql("received_at") +
    ", 0, count(*) FROM reports WHERE id > (SELECT folded FROM summary_state) GROUP BY 1 "
    "ON CONFLICT (period, shard) DO UPDATE SET reports = reports + excluded.reports; " +
    roundsFold() +
    "; UPDATE summary_state SET folded = (SELECT coalesce(max(id), folded) FROM reports)";

bool hasSummary(Db& d) {
    Query q(d.db, "SELECT 1 FROM sqlite_master WHERE name = 'school_summary'");
    return q.step();
}

}  // namespace

// A database written before the summary was kept gets it now, made from its reports in one
// transaction (the writer's wait of a second is no limit here).
bool summaryKept(Db& d, std::string& error) {
    if (hasSummary(d)) return true;
    const auto started = std::chrono::steady_clock::now();
    const auto exec = [&](const std::string& sql) {
        return sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    sqlite3_busy_timeout(d.db, 60'000);
    bool made = exec("BEGIN IMMEDIATE");
    const bool already = made && hasSummary(d);  // made meanwhile by another process
    long long reports = 0;
    if (made && !already) {
        made =
            exec(summarySchema(" WITHOUT ROWID") + summaryFill() +
                 "; UPDATE summary_state SET folded = (SELECT coalesce(max(id), 0) FROM reports)");
        Query q(d.db, "SELECT count(*) FROM reports");
        reports = q.step() ? q.number(0) : 0;
        made = made && exec("COMMIT");
    }
    if (!made)
        error = "cannot bring the database " + d.path + " up to date: " + sqlite3_errmsg(d.db);
    if (!made || already) exec("ROLLBACK");
    sqlite3_busy_timeout(d.db, 1000);
    if (made && !already) summaryMade(reports, started);
    return made;
}

// The reports the summary has not taken in yet folded in, in a transaction of its own unless
// one is open; true when there were none, or they are in.
bool folded(Db& d, bool inTransaction) {
    {
        Query any(d.db, "SELECT 1 FROM reports WHERE id > (SELECT folded FROM summary_state)");
        if (!any.s) return false;
        if (!any.step()) return true;
    }
    if (inTransaction)
        return sqlite3_exec(d.db, foldChanges.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    const std::string sql = "BEGIN IMMEDIATE; " + foldChanges + "; COMMIT";
    if (sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

long long count(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!folded(d)) return 0;
    Query q(d.db, "SELECT coalesce(sum(reports), 0) FROM carrier_counts");
    return q.step() ? q.number(0) : 0;
}

std::vector<Count> perCarrierSet(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!folded(d)) return {};
    Query q(d.db,
            "SELECT carriers, sum(reports) FROM carrier_counts GROUP BY carriers "
            "HAVING sum(reports) > 0");
    std::vector<Count> counts;
    while (q.step()) counts.push_back({q.text(0), q.number(1)});
    return counts;
}

std::vector<Count> perPeriod(Db& d, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!folded(d)) return {};
    Query q(d.db,
            "SELECT period, sum(reports) FROM period_counts GROUP BY period "
            "HAVING sum(reports) > 0 ORDER BY period DESC LIMIT ?");
    sqlite3_bind_int(q.s, 1, limit);
    std::vector<Count> counts;
    while (q.step()) counts.push_back({q.text(0), q.number(1)});
    return counts;
}

}  // namespace netcheck::collector::sqlite
