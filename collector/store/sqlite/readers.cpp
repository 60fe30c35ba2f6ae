// The SQLite store's readers: the latest reports, one report, every report of some schools,
// the schools by their latest reports (or by those of a round), and the readiness probe's read.
#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <limits>
#include <utility>

#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {
namespace {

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

// The filter's bounds on the time a report was received, those it has, as ?3 and ?4.
std::string timeBounds(const SchoolFilter& school) {
    return std::string(school.from.empty() ? "" : " AND received_at >= ?3") +
           (school.before.empty() ? "" : " AND received_at < ?4");
}

void bindTimes(Query& q, const SchoolFilter& school) {
    for (const auto& [column, bound] : {std::pair{3, &school.from}, std::pair{4, &school.before}})
        if (!bound->empty())
            sqlite3_bind_text(q.s, column, bound->data(), static_cast<int>(bound->size()),
                              SQLITE_STATIC);
}

}  // namespace

// The latest reports of the schools the filter covers: only schools whose own latest report
// is among the latest `limit` of them can have one of those reports, so the reports read are
// those of at most `limit` schools.
std::vector<ReportRow> latest(Db& d, const SchoolFilter& school, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    std::vector<std::string> names;
    // Of every school, they are the latest reports of all, read by their key.
    if (school.text.empty() && !school.exact) {
        Query q(d.db, std::string("SELECT ") + shortReportColumns +
                          " FROM reports ORDER BY id DESC LIMIT ?1");
        sqlite3_bind_int(q.s, 1, limit);
        std::vector<ReportRow> rows;
        while (q.step()) rows.push_back(readRow(q));
        return rows;
    }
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

namespace {

// The counts a query of (key, count) rows gives, its ?1 the names; none when it failed.
std::optional<std::vector<Count>> countsOf(Db& d, const std::string& sql, const std::string& names,
                                           std::vector<Value> more = {}) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, sql);
    more.insert(more.begin(), names);
    q.bind(more);
    std::vector<Count> out;
    if (!q.visit([&] {
            out.push_back({q.text(0), q.number(1)});
            return true;
        }))
        return std::nullopt;
    return out;
}

constexpr const char* namedSchools = "school IN (SELECT value FROM json_each(?1))";

}  // namespace

std::optional<std::vector<Count>> carrierSetsOf(Db& d, const std::string& names) {
    return countsOf(d,
                    std::string("SELECT carriers, count(*) FROM reports WHERE ") + namedSchools +
                        " GROUP BY carriers",
                    names);
}

std::optional<std::vector<Count>> periodsOf(Db& d, const std::string& names, int limit) {
    return countsOf(d,
                    "SELECT " + periodSql("received_at") + " AS p, count(*) FROM reports WHERE " +
                        namedSchools + " GROUP BY p ORDER BY p DESC LIMIT ?2",
                    names, {static_cast<long long>(limit)});
}

std::optional<std::vector<ReportRow>> latestOf(Db& d, const std::string& names,
                                               const SchoolFilter& bounds, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, std::string("SELECT ") + shortReportColumns + " FROM reports WHERE " +
                      namedSchools + timeBounds(bounds) + " ORDER BY id DESC LIMIT ?2");
    q.bind({names, static_cast<long long>(limit)});
    bindTimes(q, bounds);
    std::vector<ReportRow> rows;
    if (!q.visit([&] {
            rows.push_back(readRow(q));
            return true;
        }))
        return std::nullopt;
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
                              condition(school) + " AND id < ?2" + timeBounds(school) +
                              " ORDER BY id DESC LIMIT " + std::to_string(exportPage));
            bindSchool(q, school);
            sqlite3_bind_int64(q.s, 2, below);
            bindTimes(q, school);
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

// The names' reports' ids first, by the index of names; then the reports a page of ids at a
// time, each page its own statement as above.
bool eachOf(Db& d, const std::string& names, const SchoolFilter& bounds, const VisitRow& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    std::vector<long long> ids;
    {
        Query q(d.db,
                std::string("SELECT id FROM reports WHERE ") + namedSchools + timeBounds(bounds));
        q.bind({names});
        bindTimes(q, bounds);
        if (!q.visit([&] {
                ids.push_back(q.number(0));
                return true;
            }))
            return false;
    }
    std::sort(ids.begin(), ids.end(), std::greater<>());
    for (std::size_t from = 0; from < ids.size(); from += exportPage) {
        std::string page = "[";
        for (std::size_t k = from; k < std::min(ids.size(), from + exportPage); ++k)
            page.append(k > from ? "," : "").append(std::to_string(ids[k]));
        std::vector<ReportRow> rows;
        {
            Query q(d.db, std::string("SELECT ") + reportColumns +
                              " FROM reports WHERE id IN (SELECT value FROM json_each(?1)) "
                              "ORDER BY id DESC");
            q.bind({page + "]"});
            if (!q.visit([&] {
                    rows.push_back(readRow(q));
                    return true;
                }))
                return false;
        }
        for (const ReportRow& row : rows)
            if (!visit(row)) return true;
    }
    return true;
}

bool visitSchools(Db& d, Query& keys, const VisitSchool& visit) {
    Query byId(d.db, std::string("SELECT ") + schoolReportColumns + " FROM reports WHERE id = ?");
    bool failed = !byId.s;
    const bool whole = !failed && keys.visit([&] {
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
    return visitSchools(d, keys, visit);
}

long long countSchools(Db& d, const SchoolFilter& school) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!folded(d)) return 0;
    Query q(d.db, "SELECT count(*) FROM school_summary WHERE " + condition(school));
    bindSchool(q, school);
    return q.step() ? q.number(0) : 0;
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

void limitLockWait(Db& d, std::chrono::milliseconds wait) {
    const std::lock_guard<std::mutex> guard(d.lock);
    sqlite3_busy_timeout(d.db, static_cast<int>(wait.count()));
}

}  // namespace netcheck::collector::sqlite
