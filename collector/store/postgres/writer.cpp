// The PostgreSQL store's writer: each report in its own transaction, with the summary and its
// round's figures (the last kept round that starts at or before it, if any), in one prepared
// statement.
#include <chrono>

#include "rules/district_time.h"
#include "store/postgres/db.h"

namespace netcheck::collector::postgres {
namespace {

bool saveOne(Db& d, const StoredReport& report, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    std::vector<std::string> parameters{report.peer, report.client};
    parameters.insert(parameters.end(), report.fields.begin(), report.fields.end());
    parameters.push_back(report.carriers);
    parameters.push_back(d.shard);
    // The time it was received is the collector's, as on SQLite, not the database server's: the
    // same clock the rounds and the district's days are told by.
    parameters.push_back(storedTime(std::chrono::system_clock::now()));
    // One statement, so one transaction and one round trip: the report and the summary.
    static const std::string insert =
        "WITH r AS (INSERT INTO reports (peer_address, client_address, school, local_ip, "
        "public_ip, configured_dns, interfaces_info, routes, outbound_if, c4_result, carriers, "
        "received_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $13) "
        "RETURNING id, received_at, school, carriers), "
        "s AS (INSERT INTO school_summary (school, latest_id, latest_at, first_id, first_at, "
        "reports) SELECT school, id, received_at, id, received_at, 1 FROM r "
        "ON CONFLICT (school) DO UPDATE SET reports = school_summary.reports + 1, "
        "latest_at = CASE WHEN excluded.latest_id > school_summary.latest_id "
        "THEN excluded.latest_at ELSE school_summary.latest_at END, "
        "latest_id = GREATEST(school_summary.latest_id, excluded.latest_id), "
        "first_at = CASE WHEN excluded.first_id < school_summary.first_id "
        "THEN excluded.first_at ELSE school_summary.first_at END, "
        "first_id = LEAST(school_summary.first_id, excluded.first_id)), "
        "c AS (INSERT INTO carrier_counts (carriers, shard, reports) "
        "SELECT carriers, $12::int, 1 FROM r ON CONFLICT (carriers, shard) "
        "DO UPDATE SET reports = carrier_counts.reports + 1), "
        "p AS (INSERT INTO period_counts (period, shard, reports) SELECT " +
        periodSql("received_at") +
        ", $12::int, 1 FROM r ON CONFLICT (period, shard) "
        "DO UPDATE SET reports = period_counts.reports + 1), "
        "w AS (INSERT INTO round_schools (round_start, school, first_id, first_at, latest_id, "
        "latest_at, reports) SELECT k.start, r.school, r.id, r.received_at, r.id, r.received_at, "
        "1 FROM r CROSS JOIN LATERAL (SELECT start FROM rounds WHERE start <= r.received_at "
        "ORDER BY start DESC LIMIT 1) AS k " +
        std::string(roundMerge) +
        ") "
        "SELECT id FROM r";
    // Prepared once a session: the statement is planned once, not for every report.
    if (!ready(d)) {
        error = PQerrorMessage(d.connection);
        return false;
    }
    if (!d.savePrepared) {
        const Result prepared(PQprepare(d.connection, "save", insert.c_str(), 0, nullptr));
        if (!ok(prepared)) {
            error = PQerrorMessage(d.connection);
            return false;
        }
        d.savePrepared = true;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& p : parameters) {
        values.push_back(p.c_str());
        lengths.push_back(static_cast<int>(p.size()));
    }
    const Result r(PQexecPrepared(d.connection, "save", static_cast<int>(values.size()),
                                  values.data(), lengths.data(), nullptr, 0));
    if (!ok(r)) {
        error = PQerrorMessage(d.connection);
        return false;
    }
    return true;
}

}  // namespace

bool save(Db& d, const std::vector<StoredReport>& reports, std::string& error) {
    for (const StoredReport& report : reports)
        if (!saveOne(d, report, error)) return false;
    return true;
}

}  // namespace netcheck::collector::postgres
