// The PostgreSQL store's retention: old reports deleted in batches, and the summary with them.
#include <tuple>

#include "store/postgres/db.h"

namespace netcheck::collector::postgres {

// One batch of retention, in one transaction: the reports deleted, and the summary with them.
// Schools are changed in the order of their names, so two collectors doing the same never wait
// on each other in a circle.
long long removeOld(Db& d, const std::string& before, int limit, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const auto failed = [&](const Result& r) {
        if (ok(r)) return false;
        error = oneLine(PQerrorMessage(d.connection));
        const Result undone(PQexec(d.connection, "ROLLBACK"));
        return true;
    };
    if (failed(run(d, "BEGIN", {}, false))) return -1;
    const Result deleted =
        run(d,
            "DELETE FROM reports WHERE id IN (" + oldReportsQuery("$1", "$2::int") +
                ") RETURNING " + removedColumns(),
            {before, std::to_string(limit)}, false);
    if (failed(deleted)) return -1;
    SummaryChange change;
    const int n = PQntuples(deleted.get());
    for (int i = 0; i < n; ++i)
        change.removed(text(deleted, i, 0), text(deleted, i, 1), text(deleted, i, 2));
    for (const auto& [name, s] : change.schools)
        if (failed(run(d,
                       "UPDATE school_summary SET reports = reports + $2::bigint, first_id = "
                       "f.id, first_at = f.received_at FROM (SELECT id, received_at FROM "
                       "reports WHERE school = $1 ORDER BY id LIMIT 1) AS f WHERE school = $1",
                       {name, std::to_string(s.reports)}, false)))
            return -1;
    for (const auto& [table, key, counts] :
         {std::tuple{"carrier_counts", "carriers", &change.carriers},
          std::tuple{"period_counts", "period", &change.periods}})
        for (const auto& [value, k] : *counts)
            if (failed(run(d,
                           std::string("INSERT INTO ") + table + " (" + key +
                               ", shard, reports) VALUES ($1, $2::int, $3::bigint) ON CONFLICT "
                               "(" +
                               key + ", shard) DO UPDATE SET reports = " + table +
                               ".reports + excluded.reports",
                           {value, d.shard, std::to_string(k)}, false)))
                return -1;
    if (failed(run(d, "COMMIT", {}, false))) return -1;
    return n;
}

}  // namespace netcheck::collector::postgres
