// The SQLite store: one connection, serialised, in WAL mode with full synchronisation, so a
// report that was answered with 200 survives a crash of the collector or of the machine.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <variant>

#include "logs/log.h"
#include "store/store_backends.h"

namespace netcheck::collector::sqlite {

struct Db {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    std::mutex lock;
    std::string path;
    bool moved = false;  // the file was deleted or replaced under the service
    long long minFreeDisk = 0;
    bool low = false;  // its file system has less free than that
};

void Closer::operator()(Db* d) const {
    sqlite3_finalize(d->insert);
    sqlite3_close(d->db);
    delete d;
}

namespace {

constexpr const char* schema = R"sql(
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
CREATE TABLE IF NOT EXISTS sessions (
  id_hash TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql";

constexpr const char* insertReport =
    "INSERT INTO reports (peer_address, client_address, school, local_ip, public_ip, "
    "configured_dns, "
    "interfaces_info, routes, outbound_if, c4_result, carriers) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A prepared statement for one read, finalised on every way out.
struct Query {
    sqlite3_stmt* s = nullptr;
    Query(sqlite3* db, const std::string& sql) {
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() { sqlite3_finalize(s); }
    bool step() { return s && sqlite3_step(s) == SQLITE_ROW; }
    // Steps through every row until `row` answers false; false when the database failed first.
    template <typename Row>
    bool visit(Row row) {
        if (!s) return false;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            if (!row()) return true;
        return rc == SQLITE_DONE;
    }
    long long number(int column) { return sqlite3_column_int64(s, column); }
    std::string text(int column) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                 : std::string();
    }
};

ReportRow readRow(Query& q) {
    ReportRow row;
    row.id = q.number(0);
    row.receivedAt = q.text(1);
    row.report.peer = q.text(2);
    row.report.client = q.text(3);
    for (std::size_t f = 0; f < reportKeys.size(); ++f)
        row.report.fields[f] = q.text(4 + static_cast<int>(f));
    row.report.carriers = q.text(12);
    return row;
}

// The condition on the school's name, with the filter's text as its first parameter.
std::string condition(const SchoolFilter& school) {
    return school.exact ? "school = ?1" : "instr(school, ?1) > 0";
}

void bindSchool(Query& q, const SchoolFilter& school) {
    sqlite3_bind_text(q.s, 1, school.text.data(), static_cast<int>(school.text.size()),
                      SQLITE_STATIC);
}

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
    // A write that waits longer than a second for the lock is answered 503 rather than queued.
    // The probe write makes a file that can be read but not written fail the start.
    if (sqlite3_open_v2(path.c_str(), &d->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(d->db, 1000) != SQLITE_OK ||
        sqlite3_exec(d->db, schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(d->db, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(d->db, insertReport, -1, &d->insert, nullptr) != SQLITE_OK) {
        error = "cannot open database " + path + " for writing: " + sqlite3_errmsg(d->db);
        return nullptr;
    }
    return d;
}

namespace {

bool insert(Db& d, const StoredReport& report, std::string& error) {
    sqlite3_stmt* s = d.insert;
    int column = 1;
    const auto bind = [&](const std::string& text) {
        sqlite3_bind_text(s, column++, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    };
    bind(report.peer);
    bind(report.client);
    for (const std::string& field : report.fields) bind(field);
    bind(report.carriers);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(d.db);
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Whether the file open is still the one at the path: a report committed to a file that was
// deleted or replaced would be answered 200 and be gone at the next start.
bool stillThere(Db& d, std::string& error) {
    int moved = 0;
    if (!d.moved &&
        sqlite3_file_control(d.db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
        d.moved = true;
        logError("the database file " + d.path +
                 " was deleted or replaced while the service ran: reports are refused until "
                 "the collector is restarted");
    }
    if (d.moved) error = "the database file " + d.path + " is no longer there";
    return !d.moved;
}

// Whether the file system holding the database keeps the free space it must: a disk filled to
// the last block fails every school's report, and the reports that filled it are there.
bool roomLeft(Db& d, std::string& error) {
    if (d.minFreeDisk <= 0) return true;
    struct statvfs fs {};
    if (statvfs(d.path.c_str(), &fs) != 0) return true;  // the write itself will tell
    const long long free =
        static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    const bool low = free < d.minFreeDisk;
    if (low != d.low)
        logError(low ? "the file system of " + d.path + " has " + std::to_string(free >> 20) +
                           " MiB free, less than --min-free-disk: reports are refused"
                     : "the file system of " + d.path + " has room again: reports are taken");
    d.low = low;
    if (low) error = "too little free space for the database";
    return !low;
}

}  // namespace

// One transaction for all of them: one synchronisation of the disk however many arrived. The
// file is checked before and after, so nothing is answered as stored in a file that is gone.
bool save(Db& d, const std::vector<StoredReport>& reports, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!stillThere(d, error) || !roomLeft(d, error)) return false;
    if (sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        return false;
    }
    for (const StoredReport& report : reports)
        if (!insert(d, report, error)) {
            sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    if (sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return stillThere(d, error);
}

long long count(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, "SELECT count(*) FROM reports");
    return q.step() ? q.number(0) : 0;
}

std::vector<Count> perCarrierSet(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, "SELECT carriers, count(*) FROM reports GROUP BY carriers");
    std::vector<Count> counts;
    while (q.step()) counts.push_back({q.text(0), q.number(1)});
    return counts;
}

std::vector<Count> perDay(Db& d, int utcOffset) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db,
            "SELECT date(received_at, ?) AS day, count(*) FROM reports "
            "GROUP BY day ORDER BY day DESC LIMIT 60");
    std::string shift = utcOffset < 0 ? "" : "+";
    shift += std::to_string(utcOffset);
    shift += " minutes";
    sqlite3_bind_text(q.s, 1, shift.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<Count> counts;
    while (q.step()) counts.push_back({q.text(0), q.number(1)});
    return counts;
}

std::vector<ReportRow> latest(Db& d, const SchoolFilter& school, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, std::string("SELECT ") + reportColumns + " FROM reports WHERE " +
                      condition(school) + " ORDER BY id DESC LIMIT ?");
    bindSchool(q, school);
    sqlite3_bind_int(q.s, 2, limit);
    std::vector<ReportRow> rows;
    while (q.step()) rows.push_back(readRow(q));
    return rows;
}

std::optional<ReportRow> find(Db& d, long long id) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, std::string("SELECT ") + reportColumns + " FROM reports WHERE id = ?");
    sqlite3_bind_int64(q.s, 1, id);
    if (!q.step()) return std::nullopt;
    return readRow(q);
}

bool each(Db& d, const SchoolFilter& school, const VisitRow& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    // Page by page, each its own statement: a client that reads slowly holds no snapshot
    // open, so the log can be checkpointed behind it.
    long long below = std::numeric_limits<long long>::max();
    for (;;) {
        std::vector<ReportRow> page;
        {
            Query q(d.db, std::string("SELECT ") + reportColumns + " FROM reports WHERE " +
                              condition(school) + " AND id < ?2 ORDER BY id DESC LIMIT " +
                              std::to_string(exportPage));
            bindSchool(q, school);
            sqlite3_bind_int64(q.s, 2, below);
            if (!q.visit([&] {
                    page.push_back(readRow(q));
                    return true;
                }))
                return false;
        }
        for (const ReportRow& row : page)
            if (!visit(row)) return true;
        if (page.size() < exportPage) return true;
        below = page.back().id;
    }
}

bool schools(Db& d, const SchoolFilter& school, bool oldestFirst, const VisitSchool& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query keys(d.db, schoolKeysQuery(condition(school), oldestFirst));
    bindSchool(keys, school);
    Query byId(d.db, std::string("SELECT ") + reportColumns + " FROM reports WHERE id = ?");
    bool failed = !byId.s;
    const bool whole = keys.visit([&] {
        sqlite3_reset(byId.s);
        sqlite3_bind_int64(byId.s, 1, keys.number(0));
        const int rc = sqlite3_step(byId.s);
        if (rc != SQLITE_ROW) {
            failed = rc != SQLITE_DONE;
            return !failed;
        }
        SchoolRow row;
        row.reports = keys.number(1);
        row.firstAt = keys.text(2);
        row.latest = readRow(byId);
        return visit(row);
    });
    return whole && !failed;
}

namespace {

// One statement that changes rows, with text and number parameters in order.
bool change(Db& d, const char* sql,
            std::initializer_list<std::variant<std::string, long long>> values) {
    Query q(d.db, sql);
    if (!q.s) return false;
    int column = 1;
    for (const auto& v : values) {
        if (const auto* text = std::get_if<std::string>(&v))
            sqlite3_bind_text(q.s, column++, text->data(), static_cast<int>(text->size()),
                              SQLITE_STATIC);
        else
            sqlite3_bind_int64(q.s, column++, std::get<long long>(v));
    }
    return sqlite3_step(q.s) == SQLITE_DONE;
}

}  // namespace

bool addSession(Db& d, const std::string& idHash, const std::string& tokenHash, long long expiresAt,
                long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    change(d, "DELETE FROM sessions WHERE expires_at <= ?1", {now});
    return change(d, "INSERT INTO sessions (id_hash, token_hash, expires_at) VALUES (?1, ?2, ?3)",
                  {idHash, tokenHash, expiresAt});
}

bool sessionValid(Db& d, const std::string& idHash, const std::string& tokenHash, long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db,
            "SELECT 1 FROM sessions WHERE id_hash = ?1 AND token_hash = ?2 AND expires_at > ?3");
    if (!q.s) return false;
    sqlite3_bind_text(q.s, 1, idHash.data(), static_cast<int>(idHash.size()), SQLITE_STATIC);
    sqlite3_bind_text(q.s, 2, tokenHash.data(), static_cast<int>(tokenHash.size()), SQLITE_STATIC);
    sqlite3_bind_int64(q.s, 3, now);
    return q.step();
}

bool removeSession(Db& d, const std::string& idHash) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return change(d, "DELETE FROM sessions WHERE id_hash = ?1", {idHash});
}

}  // namespace netcheck::collector::sqlite
