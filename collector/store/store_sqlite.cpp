// The SQLite store: one connection, serialised, in WAL mode with full synchronisation, so a
// report that was answered with 200 survives a crash of the collector or of the machine.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <variant>

#include "logs/log.h"
#include "store/store_backends.h"

namespace netcheck::collector::sqlite {

struct Db {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* addToCarriers = nullptr;  // what retention takes off the counts
    sqlite3_stmt* addToPeriod = nullptr;
    std::mutex lock;
    std::string path;
    bool moved = false;  // the file was deleted or replaced under the service
    long long minFreeDisk = 0;
    bool low = false;        // its file system has less free than that
    long long unfolded = 0;  // reports this connection wrote since it last folded
};

void Closer::operator()(Db* d) const {
    for (sqlite3_stmt* s : {d->insert, d->addToCarriers, d->addToPeriod}) sqlite3_finalize(s);
    sqlite3_close(d->db);
    delete d;
}

namespace {

// Space freed by deleted reports goes back to the file system bit by bit (a new file only:
// an existing one keeps the mode it was made with).
constexpr const char* schema = R"sql(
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
CREATE TABLE IF NOT EXISTS summary_state (folded INTEGER NOT NULL);
INSERT INTO summary_state SELECT (SELECT coalesce(max(id), 0) FROM reports)
  WHERE NOT EXISTS (SELECT 1 FROM summary_state);
CREATE TABLE IF NOT EXISTS sessions (
  id_hash TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql";

constexpr const char* insertReport =
    "INSERT INTO reports (received_at, peer_address, client_address, school, local_ip, "
    "public_ip, configured_dns, interfaces_info, routes, outbound_if, c4_result, carriers) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The summary, on SQLite, is brought up to the reports in steps rather than with every batch:
// a batch from schools at random would rewrite a page of the summary for nearly every report
// in it, and the writer's commits would carry half as many pages again. summary_state says up
// to which report the summary has taken in; the reports past it are folded in by the writer
// once a few thousand have gathered, and by every read and retention before they look at the
// summary, each in one transaction, so a read still sees every report answered as stored.
// Folding commutes (sums, and the latest and first reports by id), so its order is no matter.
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
    "ON CONFLICT (period, shard) DO UPDATE SET reports = reports + excluded.reports; "
    "UPDATE summary_state SET folded = (SELECT coalesce(max(id), folded) FROM reports)";
// How many reports the writer lets gather before it folds them in itself.
constexpr long long foldAfter = 4096;
constexpr const char* addToCarriers =
    "INSERT INTO carrier_counts (carriers, shard, reports) VALUES (?1, 0, ?2) "
    "ON CONFLICT (carriers, shard) DO UPDATE SET reports = reports + excluded.reports";
constexpr const char* addToPeriod =
    "INSERT INTO period_counts (period, shard, reports) VALUES (?1, 0, ?2) "
    "ON CONFLICT (period, shard) DO UPDATE SET reports = reports + excluded.reports";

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

namespace {

bool hasSummary(Db& d) {
    Query q(d.db, "SELECT 1 FROM sqlite_master WHERE name = 'school_summary'");
    return q.step();
}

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
        sqlite3_exec(d->db, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "cannot open database " + path + " for writing: " + sqlite3_errmsg(d->db);
        return nullptr;
    }
    if (!summaryKept(*d, error)) return nullptr;
    for (auto [statement, sql] : {std::pair{&d->insert, insertReport},
                                  {&d->addToCarriers, addToCarriers},
                                  {&d->addToPeriod, addToPeriod}})
        if (sqlite3_prepare_v2(d->db, sql, -1, statement, nullptr) != SQLITE_OK) {
            error = "cannot open database " + path + ": " + sqlite3_errmsg(d->db);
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
    const std::string receivedAt = storedTime(std::chrono::system_clock::now());
    bind(receivedAt);
    bind(report.peer);
    bind(report.client);
    for (const std::string& field : report.fields) bind(field);
    bind(report.carriers);
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(d.db);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
}

// Runs a prepared statement that changes rows with these parameters, and makes it ready again.
bool changeWith(Db& d, sqlite3_stmt* s,
                std::initializer_list<std::variant<std::string_view, long long>> values,
                std::string& error) {
    int column = 1;
    for (const auto& v : values) {
        if (const auto* text = std::get_if<std::string_view>(&v))
            sqlite3_bind_text(s, column++, text->data(), static_cast<int>(text->size()),
                              SQLITE_STATIC);
        else
            sqlite3_bind_int64(s, column++, std::get<long long>(v));
    }
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(d.db);
    return rc == SQLITE_DONE;
}

// The reports the summary has not taken in yet folded in, in a transaction of its own unless
// one is open; true when there were none, or they are in.
bool folded(Db& d, bool inTransaction = false) {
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

// The counts of a change, in the transaction that holds it.
bool countChange(Db& d, const SummaryChange& change, std::string& error) {
    for (const auto& [carriers, n] : change.carriers)
        if (!changeWith(d, d.addToCarriers, {carriers, n}, error)) return false;
    for (const auto& [period, n] : change.periods)
        if (!changeWith(d, d.addToPeriod, {period, n}, error)) return false;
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
    bool written = true;
    for (const StoredReport& report : reports)
        if (!(written = insert(d, report, error))) break;
    const long long unfolded = d.unfolded + static_cast<long long>(reports.size());
    const bool fold = unfolded >= foldAfter;
    if (written && fold && !folded(d, true)) {
        error = sqlite3_errmsg(d.db);
        written = false;
    }
    if (!written) {
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    if (sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    d.unfolded = fold ? 0 : unfolded;
    return stillThere(d, error);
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

// The latest reports of the schools the filter covers: only schools whose own latest report
// is among the latest `limit` of them can have one of those reports, so the reports read are
// those of at most `limit` schools.
std::vector<ReportRow> latest(Db& d, const SchoolFilter& school, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    std::vector<std::string> names;
    if (!folded(d)) return {};
    {
        Query q(d.db, "SELECT school FROM school_summary WHERE " + condition(school) +
                          " ORDER BY latest_id DESC LIMIT ?2");
        bindSchool(q, school);
        sqlite3_bind_int(q.s, 2, limit);
        while (q.step()) names.push_back(q.text(0));
    }
    std::vector<ReportRow> rows;
    if (names.empty()) return rows;
    std::string sql =
        std::string("SELECT ") + shortReportColumns + " FROM reports WHERE school IN (";
    for (std::size_t i = 0; i < names.size(); ++i) sql += i == 0 ? "?" : ", ?";
    Query q(d.db, sql + ") ORDER BY id DESC LIMIT " + std::to_string(limit));
    for (std::size_t i = 0; i < names.size(); ++i)
        sqlite3_bind_text(q.s, static_cast<int>(i + 1), names[i].data(),
                          static_cast<int>(names[i].size()), SQLITE_STATIC);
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

bool schools(Db& d, const SchoolFilter& school, bool oldestFirst, std::size_t skip,
             std::size_t limit, const VisitSchool& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!folded(d)) return false;
    const char* order = oldestFirst ? " ASC" : " DESC";
    Query keys(d.db, "SELECT latest_id, reports, first_at FROM school_summary WHERE " +
                         condition(school) + " ORDER BY latest_at" + order + ", latest_id" + order +
                         " LIMIT ?2 OFFSET ?3");
    bindSchool(keys, school);
    sqlite3_bind_int64(keys.s, 2, static_cast<long long>(std::min<std::size_t>(limit, LLONG_MAX)));
    sqlite3_bind_int64(keys.s, 3, static_cast<long long>(skip));
    Query byId(d.db, std::string("SELECT ") + schoolReportColumns + " FROM reports WHERE id = ?");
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

// One batch of retention, in one transaction: the reports deleted, and the summary with them.
// A school's first report is found again from what is left (its latest is never deleted).
long long removeOld(Db& d, const std::string& before, int limit, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!stillThere(d, error)) return -1;
    const auto fail = [&] {
        error = sqlite3_errmsg(d.db);
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    };
    if (sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
        !folded(d, true))
        return fail();
    SummaryChange change;
    long long deleted = 0;
    {
        Query q(d.db, "DELETE FROM reports WHERE id IN (" + oldReportsQuery("?1", "?2") +
                          ") RETURNING school, carriers, received_at");
        sqlite3_bind_text(q.s, 1, before.data(), static_cast<int>(before.size()), SQLITE_STATIC);
        sqlite3_bind_int(q.s, 2, limit);
        if (!q.visit([&] {
                change.removed(q.text(0), q.text(1), q.text(2));
                ++deleted;
                return true;
            }))
            return fail();
    }
    {
        Query school(d.db,
                     "UPDATE school_summary SET reports = reports + ?2, first_id = f.id, "
                     "first_at = f.received_at FROM (SELECT id, received_at FROM reports WHERE "
                     "school = ?1 ORDER BY id LIMIT 1) AS f WHERE school = ?1");
        for (const auto& [name, s] : change.schools)
            if (!changeWith(d, school.s, {name, s.reports}, error)) return fail();
    }
    if (!countChange(d, change, error) ||
        sqlite3_exec(d.db,
                     "DELETE FROM carrier_counts WHERE reports = 0; "
                     "DELETE FROM period_counts WHERE reports = 0; COMMIT",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail();
    return deleted;
}

// Gives the pages that deleted reports freed back to the file system, a few at a time, each
// step its own short transaction (a file made before auto_vacuum was set keeps its size).
void reclaimSpace(Db& d) {
    for (;;) {
        const std::lock_guard<std::mutex> guard(d.lock);
        Query mode(d.db, "PRAGMA auto_vacuum");
        Query free(d.db, "PRAGMA freelist_count");
        if (!mode.step() || mode.number(0) != 2 || !free.step() || free.number(0) == 0) return;
        if (sqlite3_exec(d.db, "PRAGMA incremental_vacuum(512)", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            return;
    }
}

// The whole file copied in one step, so in one read transaction: a consistent copy of one
// moment, while the service goes on writing beside it (WAL lets a reader and the writer run
// together). The copy is made new, never over a file that is there.
bool backup(const std::string& path, const std::string& destination, std::string& error) {
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? destination + " is there already: a backup never overwrites"
                                : "cannot make " + destination + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    sqlite3 *from = nullptr, *to = nullptr;
    bool copied = false;
    if (sqlite3_open_v2(path.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + sqlite3_errmsg(from);
    } else if (sqlite3_open_v2(destination.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr) !=
               SQLITE_OK) {
        error = "cannot open " + destination + ": " + sqlite3_errmsg(to);
    } else {
        sqlite3_busy_timeout(from, 10'000);
        sqlite3_backup* copy = sqlite3_backup_init(to, "main", from, "main");
        const int rc = copy ? sqlite3_backup_step(copy, -1) : SQLITE_ERROR;
        sqlite3_backup_finish(copy);
        copied = rc == SQLITE_DONE;
        if (!copied) error = "cannot copy " + path + ": " + sqlite3_errmsg(to);
    }
    sqlite3_close(from);
    sqlite3_close(to);
    if (!copied) ::unlink(destination.c_str());
    return copied;
}

long long countSchools(Db& d, const SchoolFilter& school) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!folded(d)) return 0;
    Query q(d.db, "SELECT count(*) FROM school_summary WHERE " + condition(school));
    bindSchool(q, school);
    return q.step() ? q.number(0) : 0;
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

// A read of the file's first page of reports: it answers only when the database can be read.
bool answers(Db& d, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, "SELECT 1 FROM reports LIMIT 1");
    const int rc = q.s ? sqlite3_step(q.s) : SQLITE_ERROR;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return stillThere(d, error);
    error = sqlite3_errmsg(d.db);
    return false;
}

bool removeSession(Db& d, const std::string& idHash) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return change(d, "DELETE FROM sessions WHERE id_hash = ?1", {idHash});
}

}  // namespace netcheck::collector::sqlite
