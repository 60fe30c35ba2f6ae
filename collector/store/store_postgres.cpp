// The PostgreSQL store, for a deployment that outgrows one file or runs several collectors
// behind a load balancer. One connection, serialised; every statement is parameterised, and
// a commit is durable before the collector answers.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "logs/log.h"
#include "store/store_backends.h"

namespace netcheck::collector::postgres {

struct Db {
    PGconn* connection = nullptr;
    std::mutex lock;
    std::string shard;          // this connection's rows of the summary's counts
    bool savePrepared = false;  // on this connection's current session
};

void Closer::operator()(Db* d) const {
    PQfinish(d->connection);
    delete d;
}

namespace {

constexpr const char* schema = R"sql(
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
CREATE TABLE IF NOT EXISTS sessions (
  id_hash TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
)sql";

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// What the log has said of the database: a server that ends its connections (a restart) ends
// all of them, and each is found and made again when it is next used, so the log says once
// that the database went away and once that it is back, not once for each connection.
struct Outage {
    std::mutex lock;
    bool said = false;  // "lost" is in the log, and "back" is not yet
    std::chrono::steady_clock::time_point endedAt{};
};
Outage outage;
constexpr std::chrono::seconds outageQuiet{10};  // after "back", the others are made again quietly

std::string oneLine(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    for (char& c : message)
        if (c == '\n') c = ' ';
    return message;
}

// Whether the connection can take a statement now. One the server has ended (a restart, a
// failover, an idle-connection reaper) is noticed before anything is sent, by reading what the
// server said meanwhile, and made again.
bool ready(Db& d) {
    // The server's farewell and the end of the stream may come in two reads.
    for (int read = 0; read < 2 && PQstatus(d.connection) == CONNECTION_OK; ++read)
        PQconsumeInput(d.connection);
    if (PQstatus(d.connection) == CONNECTION_OK) return true;
    {
        const std::lock_guard<std::mutex> guard(outage.lock);
        if (!outage.said && std::chrono::steady_clock::now() - outage.endedAt >= outageQuiet) {
            outage.said = true;
            logError("the database connection was lost: " + oneLine(PQerrorMessage(d.connection)));
        }
    }
    PQreset(d.connection);
    d.savePrepared = false;  // a new session has no prepared statements
    if (PQstatus(d.connection) != CONNECTION_OK) return false;
    const Result limit(PQexec(d.connection, "SET statement_timeout = '1s'"));
    const std::lock_guard<std::mutex> guard(outage.lock);
    if (outage.said) {
        outage.said = false;
        outage.endedAt = std::chrono::steady_clock::now();
        logError("the database connection is back");
    }
    return true;
}

// A statement with text parameters, on a connection made again first if the server ended it.
// A read whose connection broke while it ran is tried once more; a write never is, since it may
// have committed just before the connection broke: it fails, and the next write finds the
// connection made again.
Result run(Db& d, const std::string& sql, const std::vector<std::string>& parameters,
           bool retry = true) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& p : parameters) {
        values.push_back(p.c_str());
        lengths.push_back(static_cast<int>(p.size()));
    }
    for (int attempt = 0;; ++attempt) {
        if (!ready(d)) return nullptr;
        Result r(PQexecParams(d.connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), lengths.data(), nullptr, 0));
        if (PQstatus(d.connection) == CONNECTION_OK || attempt == 1 || !retry) return r;
    }
}

bool ok(const Result& r) {
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string text(const Result& r, int row, int column) {
    return std::string(PQgetvalue(r.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(r.get(), row, column)));
}

long long number(const Result& r, int row, int column) {
    return std::stoll(text(r, row, column));
}

ReportRow row(const Result& r, int i) {
    ReportRow row;
    row.id = number(r, i, 0);
    row.receivedAt = text(r, i, 1);
    row.report.peer = text(r, i, 2);
    row.report.client = text(r, i, 3);
    for (std::size_t f = 0; f < reportKeys.size(); ++f)
        row.report.fields[f] = text(r, i, 4 + static_cast<int>(f));
    row.report.carriers = text(r, i, 12);
    return row;
}

std::vector<ReportRow> rows(const Result& r) {
    std::vector<ReportRow> out;
    if (!ok(r)) return out;
    for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(row(r, i));
    return out;
}

std::vector<Count> counts(const Result& r) {
    std::vector<Count> out;
    if (!ok(r)) return out;
    for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back({text(r, i, 0), number(r, i, 1)});
    return out;
}

// The condition on the school's name, with the filter's text as $1.
std::string condition(const SchoolFilter& school) {
    return school.exact ? "school = $1" : "strpos(school, $1) > 0";
}

}  // namespace

bool saveOne(Db& d, const StoredReport& report, std::string& error);

namespace {

// A database written before the summary was kept gets it now, made from its reports in one
// transaction.
bool summaryKept(Db& d, std::string& error) {
    const Result there(PQexec(d.connection, "SELECT to_regclass('school_summary') IS NOT NULL"));
    if (!ok(there) || PQntuples(there.get()) != 1) {
        error = "cannot read the schema: " + oneLine(PQerrorMessage(d.connection));
        return false;
    }
    if (text(there, 0, 0) == "t") return true;
    const auto started = std::chrono::steady_clock::now();
    const Result made(
        PQexec(d.connection, ("BEGIN; " + summarySchema("") + summaryFill() + "COMMIT").c_str()));
    if (!ok(made)) {
        error = "cannot bring the database up to date: " + oneLine(PQerrorMessage(d.connection));
        const Result undone(PQexec(d.connection, "ROLLBACK"));
        return false;
    }
    const Result reports(
        PQexec(d.connection, "SELECT coalesce(sum(reports), 0) FROM carrier_counts"));
    summaryMade(ok(reports) && PQntuples(reports.get()) == 1 ? number(reports, 0, 0) : 0, started);
    return true;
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
    const Result locked(PQexec(d->connection, "SELECT pg_advisory_lock(7305)"));
    const Result r(PQexec(d->connection, schema));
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

bool save(Db& d, const std::vector<StoredReport>& reports, std::string& error) {
    for (const StoredReport& report : reports)
        if (!saveOne(d, report, error)) return false;
    return true;
}

bool saveOne(Db& d, const StoredReport& report, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    std::vector<std::string> parameters{report.peer, report.client};
    parameters.insert(parameters.end(), report.fields.begin(), report.fields.end());
    parameters.push_back(report.carriers);
    parameters.push_back(d.shard);
    // One statement, so one transaction and one round trip: the report and the summary.
    static const std::string insert =
        "WITH r AS (INSERT INTO reports (peer_address, client_address, school, local_ip, "
        "public_ip, configured_dns, interfaces_info, routes, outbound_if, c4_result, carriers) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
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
        "DO UPDATE SET reports = period_counts.reports + 1) "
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

long long count(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d, "SELECT coalesce(sum(reports), 0) FROM carrier_counts", {});
    return ok(r) && PQntuples(r.get()) == 1 ? number(r, 0, 0) : 0;
}

std::vector<Count> perCarrierSet(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return counts(run(d,
                      "SELECT carriers, sum(reports) FROM carrier_counts GROUP BY carriers "
                      "HAVING sum(reports) > 0",
                      {}));
}

std::vector<Count> perPeriod(Db& d, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return counts(run(d,
                      "SELECT period, sum(reports) FROM period_counts GROUP BY period "
                      "HAVING sum(reports) > 0 ORDER BY period DESC LIMIT $1::int",
                      {std::to_string(limit)}));
}

// The latest reports of the schools the filter covers: only schools whose own latest report
// is among the latest `limit` of them can have one of those reports.
std::vector<ReportRow> latest(Db& d, const SchoolFilter& school, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result names = run(d,
                             "SELECT school FROM school_summary WHERE " + condition(school) +
                                 " ORDER BY latest_id DESC LIMIT $2::int",
                             {school.text, std::to_string(limit)});
    if (!ok(names) || PQntuples(names.get()) == 0) return {};
    std::vector<std::string> parameters;
    std::string sql =
        std::string("SELECT ") + shortReportColumns + " FROM reports WHERE school IN (";
    for (int i = 0; i < PQntuples(names.get()); ++i) {
        parameters.push_back(text(names, i, 0));
        sql += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
    }
    return rows(run(d, sql + ") ORDER BY id DESC LIMIT " + std::to_string(limit), parameters));
}

std::optional<ReportRow> find(Db& d, long long id) {
    const std::lock_guard<std::mutex> guard(d.lock);
    auto found =
        rows(run(d, std::string("SELECT ") + reportColumns + " FROM reports WHERE id = $1::bigint",
                 {std::to_string(id)}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

bool each(Db& d, const SchoolFilter& school, const VisitRow& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    // Page by page, each its own statement, so a client that reads slowly holds no snapshot
    // (and keeps no vacuum waiting); the pages have no time limit of a second.
    const Result unlimited(PQexec(d.connection, "SET statement_timeout = 0"));
    const auto finish = [&](bool whole) {
        const Result limited(PQexec(d.connection, "SET statement_timeout = '1s'"));
        return whole;
    };
    std::string below = "9223372036854775807";
    for (;;) {
        const Result page = run(
            d,
            std::string("SELECT ") + reportColumns + " FROM reports WHERE " + condition(school) +
                " AND id < $2::bigint ORDER BY id DESC LIMIT " + std::to_string(exportPage),
            {school.text, below});
        if (!ok(page)) return finish(false);
        const int rows = PQntuples(page.get());
        for (int i = 0; i < rows; ++i)
            if (!visit(row(page, i))) return finish(true);
        if (rows < static_cast<int>(exportPage)) return finish(true);
        below = text(page, rows - 1, 0);
    }
}

// The schools' keys first (a few columns each), then their latest reports by id, a few at a
// time, so no more than a few reports are held at once.
bool schools(Db& d, const SchoolFilter& school, bool oldestFirst, std::size_t skip,
             std::size_t limit, const VisitSchool& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result unlimited(PQexec(d.connection, "SET statement_timeout = 0"));
    const std::string order = oldestFirst ? " ASC" : " DESC";
    const Result keys = run(
        d,
        "SELECT latest_id, reports, first_at FROM school_summary WHERE " + condition(school) +
            " ORDER BY latest_at" + order + ", latest_id" + order +
            (limit == std::numeric_limits<std::size_t>::max() ? std::string()
                                                              : " LIMIT " + std::to_string(limit)) +
            " OFFSET " + std::to_string(skip),
        {school.text});
    bool whole = ok(keys), wanted = true;
    constexpr int batch = 16;
    const int count = whole ? PQntuples(keys.get()) : 0;
    for (int from = 0; whole && wanted && from < count; from += batch) {
        const int to = std::min(count, from + batch);
        std::string ids = "{";
        for (int k = from; k < to; ++k) {
            if (k > from) ids += ',';
            ids += text(keys, k, 0);
        }
        const Result reports = run(d,
                                   std::string("SELECT ") + schoolReportColumns +
                                       " FROM reports WHERE id = ANY($1::bigint[])",
                                   {ids + "}"});
        whole = ok(reports);
        std::map<std::string, int> byId;
        for (int i = 0; whole && i < PQntuples(reports.get()); ++i) byId[text(reports, i, 0)] = i;
        for (int k = from; whole && wanted && k < to; ++k) {
            const auto found = byId.find(text(keys, k, 0));
            if (found == byId.end()) continue;
            SchoolRow s;
            s.reports = number(keys, k, 1);
            s.firstAt = text(keys, k, 2);
            s.latest = row(reports, found->second);
            wanted = visit(s);
        }
    }
    const Result limited(PQexec(d.connection, "SET statement_timeout = '1s'"));
    return whole;
}

long long countSchools(Db& d, const SchoolFilter& school) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r =
        run(d, "SELECT count(*) FROM school_summary WHERE " + condition(school), {school.text});
    return ok(r) && PQntuples(r.get()) == 1 ? number(r, 0, 0) : 0;
}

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
                ") RETURNING school, carriers, received_at",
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

bool addSession(Db& d, const std::string& idHash, const std::string& tokenHash, long long expiresAt,
                long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    run(d, "DELETE FROM sessions WHERE expires_at <= $1::bigint", {std::to_string(now)}, false);
    return ok(run(d,
                  "INSERT INTO sessions (id_hash, token_hash, expires_at) VALUES ($1, $2, "
                  "$3::bigint)",
                  {idHash, tokenHash, std::to_string(expiresAt)}, false));
}

bool sessionValid(Db& d, const std::string& idHash, const std::string& tokenHash, long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d,
                         "SELECT 1 FROM sessions WHERE id_hash = $1 AND token_hash = $2 AND "
                         "expires_at > $3::bigint",
                         {idHash, tokenHash, std::to_string(now)});
    return ok(r) && PQntuples(r.get()) == 1;
}

// A read of the reports table, which a lock on it or a server that is gone stops.
bool answers(Db& d, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d, "SELECT 1 FROM reports LIMIT 1", {});
    if (ok(r)) return true;
    error = oneLine(PQerrorMessage(d.connection));
    return false;
}

bool removeSession(Db& d, const std::string& idHash) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return ok(run(d, "DELETE FROM sessions WHERE id_hash = $1", {idHash}, false));
}

}  // namespace netcheck::collector::postgres
