// The SQLite store opened: one connection, serialised, in WAL mode with full synchronisation, so
// a report that was answered with 200 survives a crash of the collector or of the machine; the
// reports table, every concern's schema after it, and the upgrades of an earlier database.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

void Closer::operator()(Db* d) const {
    for (sqlite3_stmt* s : {d->insert, d->addToCarriers, d->addToPeriod}) sqlite3_finalize(s);
    sqlite3_close(d->db);
    delete d;
}

namespace {

// Space freed by deleted reports goes back to the file system bit by bit (a new file only:
// an existing one keeps the mode it was made with).
constexpr const char* reportsSchema = R"sql(
PRAGMA auto_vacuum = INCREMENTAL;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = FULL;
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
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
CREATE INDEX IF NOT EXISTS reports_school ON reports (school);
CREATE INDEX IF NOT EXISTS reports_received_at ON reports (received_at);
)sql";

// A round's names by their latest report, for reads of what changed since (rounds.cpp).
constexpr const char* roundChanges =
    "CREATE INDEX IF NOT EXISTS round_schools_latest ON round_schools (round_start, latest_id);\n";

}  // namespace

std::unique_ptr<Db, Closer> open(const std::string& path, std::string& error,
                                 long long minFreeDisk) {
    // A new database file is for this user alone; SQLite gives its WAL and shared-memory
    // files the same permissions.
    if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    std::unique_ptr<Db, Closer> d(new Db);
    d->path = path;
    d->minFreeDisk = minFreeDisk;
    const std::string schema = std::string(reportsSchema) + summaryStateSchema + sessionsSchema +
                               accountsSchema + auditSchema + roundsSchema(" WITHOUT ROWID") +
                               roundChanges;
    // A write that waits longer than a second for the lock is answered 503 rather than queued.
    // The probe write makes a file that can be read but not written fail the start.
    if (sqlite3_open_v2(path.c_str(), &d->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(d->db, 1000) != SQLITE_OK ||
        sqlite3_exec(d->db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(d->db, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "cannot open database " + path + " for writing: " + sqlite3_errmsg(d->db);
        return nullptr;
    }
    if (!summaryKept(*d, error) || !sessionsKept(*d, error)) return nullptr;
    // The schools by their latest report, for reads of what changed since (rounds.cpp). The
    // summary is folded a few thousand reports at a time, so this is written in batches too.
    // An index by the latest report's time that an earlier version kept for the school view's
    // pages (read now from what is kept in memory) cost each fold a page for every school it
    // changed; at 500,000 schools submissions came some 15 to 25 % faster without it.
    if (sqlite3_exec(d->db,
                     "CREATE INDEX IF NOT EXISTS school_summary_latest ON school_summary "
                     "(latest_id); DROP INDEX IF EXISTS school_summary_latest_at",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "cannot open database " + path + ": " + sqlite3_errmsg(d->db);
        return nullptr;
    }
    for (auto [statement, sql] : {std::pair{&d->insert, insertReport},
                                  {&d->addToCarriers, addToCarriers},
                                  {&d->addToPeriod, addToPeriod}})
        if (sqlite3_prepare_v2(d->db, sql, -1, statement, nullptr) != SQLITE_OK) {
            error = "cannot open database " + path + ": " + sqlite3_errmsg(d->db);
            return nullptr;
        }
    return d;
}

}  // namespace netcheck::collector::sqlite
