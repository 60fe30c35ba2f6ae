// The PostgreSQL store opened: the reports table, every concern's schema after it and the
// upgrades of an earlier database, made by one collector at a time; then a probe write.
#include <atomic>

#include "store/postgres/db.h"

namespace netcheck::collector::postgres {
namespace {

constexpr const char* reportsSchema = R"sql(
SET client_min_messages = warning;
CREATE TABLE IF NOT EXISTS reports (
  id BIGSERIAL PRIMARY KEY,
  received_at TEXT NOT NULL
    DEFAULT to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
  peer_address TEXT NOT NULL,
  client_address TEXT NOT NULL,
  school TEXT NOT NULL,
  local_ip TEXT NOT NULL,
  public_ip TEXT NOT NULL,
  configured_dns TEXT NOT NULL,
  interfaces_info TEXT NOT NULL,
  routes TEXT NOT NULL,
  outbound_if TEXT NOT NULL,
  c4_result TEXT NOT NULL,
  carriers TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS reports_school_id ON reports (school, id);
DROP INDEX IF EXISTS reports_school;
CREATE INDEX IF NOT EXISTS reports_received_at ON reports (received_at);
)sql";

// The transaction that last changed a name's figures in a round, for reads of what changed
// since (rounds.cpp).
constexpr const char* roundChanges = R"sql(
ALTER TABLE round_schools ADD COLUMN IF NOT EXISTS changed_by xid8 NOT NULL
  DEFAULT pg_current_xact_id();
CREATE INDEX IF NOT EXISTS round_schools_changed ON round_schools (round_start, changed_by);
)sql";

}  // namespace

std::unique_ptr<Db, Closer> open(const std::string& url, std::string& error) {
    std::unique_ptr<Db, Closer> d(new Db);
    d->connection = PQconnectdb(url.c_str());
    if (PQstatus(d->connection) != CONNECTION_OK) {
        error = "cannot connect to the database: " + oneLine(PQerrorMessage(d->connection));
        return nullptr;
    }
    static std::atomic<int> shards{0};
    d->shard = std::to_string(shards++);
    // One collector at a time makes the schema and the summary; the others then find them.
    const std::string schema = std::string(reportsSchema) + sessionsSchema + accountsSchema +
                               auditSchema + roundsSchema("") + roundChanges;
    const Result locked(PQexec(d->connection, "SELECT pg_advisory_lock(7305)"));
    const Result r(PQexec(d->connection, schema.c_str()));
    const bool made = ok(r) && summaryKept(*d, error);
    if (!ok(r))
        error = std::string("cannot create the schema: ") + oneLine(PQerrorMessage(d->connection));
    const Result unlocked(PQexec(d->connection, "SELECT pg_advisory_unlock(7305)"));
    if (!made) return nullptr;
    // No statement waits more than a second (a write that cannot be taken is answered 503
    // rather than queued), and the probe write makes a database this role may only read fail
    // the start.
    const Result limits(PQexec(d->connection, "SET statement_timeout = '1s'"));
    const Result probe(
        PQexec(d->connection, "BEGIN; LOCK TABLE reports IN ROW EXCLUSIVE MODE NOWAIT; ROLLBACK"));
    if (!ok(limits) || !ok(probe)) {
        error = std::string("cannot write to the database: ") + PQerrorMessage(d->connection);
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
        return nullptr;
    }
    return d;
}

}  // namespace netcheck::collector::postgres
