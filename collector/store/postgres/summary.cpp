// The PostgreSQL store's summary: made for a database written before it was kept, and the
// counts the dashboard reads from it.
#include <chrono>

#include "store/postgres/db.h"

namespace netcheck::collector::postgres {
namespace {

// The first column is the label and the second its count; a failed query gives an empty list, just
// as one with no rows does.
std::vector<Count> counts(const Result& r) {
    std::vector<Count> out;
    if (!ok(r)) return out;
    for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back({text(r, i, 0), number(r, i, 1)});
    return out;
}

}  // namespace

// A database written before the summary was kept gets it now, made from its reports in one
// transaction.
bool summaryKept(Db& d, std::string& error) {
    const Result there(PQexec(d.connection, "SELECT to_regclass('school_summary') IS NOT NULL"));
    if (!ok(there) || PQntuples(there.get()) != 1) {
        error = "cannot read the schema: " + oneLine(PQerrorMessage(d.connection));
        return false;
    }
    // The table and its figures are committed together below, so finding the table means it was
    // also filled.
    if (text(there, 0, 0) == "t") return true;
    const auto started = std::chrono::steady_clock::now();
    // An error skips the rest of the string, COMMIT included, and leaves the transaction open
    // until the ROLLBACK below.
    const Result made(
        PQexec(d.connection, ("BEGIN; " + summarySchema("") + summaryFill() + "COMMIT").c_str()));
    if (!ok(made)) {
        error = "cannot bring the database up to date: " + oneLine(PQerrorMessage(d.connection));
        const Result undone(PQexec(d.connection, "ROLLBACK"));
        return false;
    }
    const Result reports(
        PQexec(d.connection, "SELECT coalesce(sum(reports), 0) FROM carrier_counts"));
    // The summary is already committed here, so a failed count is passed on as 0 and the call
    // still succeeds.
    summaryMade(ok(reports) && PQntuples(reports.get()) == 1 ? number(reports, 0, 0) : 0, started);
    return true;
}

// Only the sum over shards means anything: retention books its deletions under its own shard, so
// rows of 40 and -5 make 35.
long long count(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d, "SELECT coalesce(sum(reports), 0) FROM carrier_counts", {});
    return ok(r) && PQntuples(r.get()) == 1 ? number(r, 0, 0) : 0;
}

std::vector<Count> perCarrierSet(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    // Retention leaves the row of a carrier set whose reports are all gone, and HAVING hides it.
    return counts(run(d,
                      "SELECT carriers, sum(reports) FROM carrier_counts GROUP BY carriers "
                      "HAVING sum(reports) > 0",
                      {}));
}

std::vector<Count> perPeriod(Db& d, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    // Emptied periods are dropped before LIMIT, so they take no place among the latest ones.
    return counts(run(d,
                      "SELECT period, sum(reports) FROM period_counts GROUP BY period "
                      "HAVING sum(reports) > 0 ORDER BY period DESC LIMIT $1::int",
                      {std::to_string(limit)}));
}

}  // namespace netcheck::collector::postgres
