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

// What a database made by an earlier version lacks, added once. ALTER TABLE and CREATE TRIGGER
// lock the table whole, even when there is nothing to add, and every save would queue behind
// them: each runs only when what it adds is missing, and waits a few seconds at most.
struct Upgrade {
    const char* missing;  // a query that finds a row when the change is still to be made
    const char* change;
};
constexpr Upgrade upgrades[] = {
    // Sessions of accounts.
    {"SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = "
     "to_regclass('sessions') AND attname = 'account' AND NOT attisdropped)",
     "ALTER TABLE sessions ADD COLUMN account TEXT NOT NULL DEFAULT ''"},
    // The transaction that last changed a name's figures in a round, for reads of what changed
    // since (rounds.cpp), written by a trigger so that every writer's change is marked, an
    // earlier version's too. The column is not indexed: a save then updates the row in place.
    {"SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = "
     "to_regclass('round_schools') AND tgname = 'round_schools_changed')",
     R"sql(ALTER TABLE round_schools ADD COLUMN IF NOT EXISTS changed_by xid8 NOT NULL
  DEFAULT pg_current_xact_id();
DROP INDEX IF EXISTS round_schools_changed;
CREATE OR REPLACE FUNCTION round_schools_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.changed_by := pg_current_xact_id();
  RETURN NEW;
END $$;
CREATE TRIGGER round_schools_changed BEFORE INSERT OR UPDATE ON round_schools
  FOR EACH ROW EXECUTE FUNCTION round_schools_changed())sql"},
    // The same for a name's figures of all time, by the same function.
    {"SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = "
     "to_regclass('school_summary') AND tgname = 'school_summary_changed')",
     R"sql(ALTER TABLE school_summary ADD COLUMN IF NOT EXISTS changed_by xid8 NOT NULL
  DEFAULT pg_current_xact_id();
CREATE TRIGGER school_summary_changed BEFORE INSERT OR UPDATE ON school_summary
  FOR EACH ROW EXECUTE FUNCTION round_schools_changed())sql"},
};

// Made after the upgrades, cheap when they are there.
constexpr const char* afterUpgrades =
    "CREATE INDEX IF NOT EXISTS sessions_account ON sessions (account)";

bool upgraded(Db& d, std::string& error) {
    for (const Upgrade& u : upgrades) {
        const Result missing(PQexec(d.connection, u.missing));
        if (!ok(missing)) break;
        if (PQntuples(missing.get()) == 0) continue;
        const std::string change =
            std::string("BEGIN; SET LOCAL lock_timeout = '5s'; ") + u.change + "; COMMIT";
        if (!ok(Result(PQexec(d.connection, change.c_str())))) {
            error = "cannot bring the database up to date (is another session holding its "
                    "tables?): " +
                    oneLine(PQerrorMessage(d.connection));
            const Result undone(PQexec(d.connection, "ROLLBACK"));
            return false;
        }
    }
    if (ok(Result(PQexec(d.connection, afterUpgrades)))) return true;
    error = "cannot bring the database up to date: " + oneLine(PQerrorMessage(d.connection));
    return false;
}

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
                               auditSchema + roundsSchema("");
    const Result locked(PQexec(d->connection, "SELECT pg_advisory_lock(7305)"));
    const Result r(PQexec(d->connection, schema.c_str()));
    const bool made = ok(r) && summaryKept(*d, error) && upgraded(*d, error);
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
