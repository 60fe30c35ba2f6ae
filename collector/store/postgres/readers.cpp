// The PostgreSQL store's readers: the latest reports, one report, every report of some schools,
// the schools by their latest reports, and the readiness probe's read.
#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "store/postgres/db.h"

namespace netcheck::collector::postgres {
namespace {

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

// The filter's bounds on the time a report was received, those it has, as conditions on
// parameters put after `parameters`.
std::string receivedWithin(const SchoolFilter& bounds, std::vector<std::string>& parameters) {
    std::string sql;
    for (const auto& [bound, op] :
         {std::pair{&bounds.from, " >= $"}, std::pair{&bounds.before, " < $"}})
        if (!bound->empty()) {
            parameters.push_back(*bound);
            sql += " AND received_at" + std::string(op) + std::to_string(parameters.size());
        }
    return sql;
}

// The condition on the school's name, with the filter's text as $1.
std::string condition(const SchoolFilter& school) {
    return school.exact ? "school = $1" : "strpos(school, $1) > 0";
}

}  // namespace

// The latest reports of the schools the filter covers: only schools whose own latest report
// is among the latest `limit` of them can have one of those reports.
std::vector<ReportRow> latest(Db& d, const SchoolFilter& school, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    // Of every school, they are the latest reports of all, read by their key.
    if (school.text.empty() && !school.exact)
        return rows(run(d,
                        std::string("SELECT ") + shortReportColumns +
                            " FROM reports ORDER BY id DESC LIMIT $1::int",
                        {std::to_string(limit)}));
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

namespace {

// The counts a query of (key, count) rows gives, its $1 the names; none when it failed.
std::optional<std::vector<Count>> countsOf(Db& d, const std::string& sql,
                                           std::vector<std::string> parameters) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d, sql, parameters);
    if (!ok(r)) return std::nullopt;
    std::vector<Count> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back({text(r, i, 0), number(r, i, 1)});
    return out;
}

constexpr const char* namedSchools = "school IN (SELECT json_array_elements_text($1::json))";

}  // namespace

std::optional<std::vector<Count>> carrierSetsOf(Db& d, const std::string& names) {
    return countsOf(d,
                    std::string("SELECT carriers, count(*) FROM reports WHERE ") + namedSchools +
                        " GROUP BY carriers",
                    {names});
}

std::optional<std::vector<Count>> periodsOf(Db& d, const std::string& names, int limit) {
    return countsOf(d,
                    "SELECT " + periodSql("received_at") + " AS p, count(*) FROM reports WHERE " +
                        namedSchools + " GROUP BY p ORDER BY p DESC LIMIT $2::int",
                    {names, std::to_string(limit)});
}

std::optional<std::vector<ReportRow>> latestOf(Db& d, const std::string& names,
                                               const SchoolFilter& bounds, int limit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    std::vector<std::string> parameters{names, std::to_string(limit)};
    std::string sql =
        std::string("SELECT ") + shortReportColumns + " FROM reports WHERE " + namedSchools;
    sql += receivedWithin(bounds, parameters);
    const Result r = run(d, sql + " ORDER BY id DESC LIMIT $2::int", parameters);
    if (!ok(r)) return std::nullopt;
    return rows(r);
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
    // The filter's bounds on the time a report was received, those it has, after $1 and $2.
    std::vector<std::string> parameters{school.text, "9223372036854775807"};
    const std::string bounds = receivedWithin(school, parameters);
    for (;;) {
        const Result page = run(d,
                                std::string("SELECT ") + reportColumns + " FROM reports WHERE " +
                                    condition(school) + " AND id < $2::bigint" + bounds +
                                    " ORDER BY id DESC LIMIT " + std::to_string(exportPage),
                                parameters);
        if (!ok(page)) return finish(false);
        const int rows = PQntuples(page.get());
        for (int i = 0; i < rows; ++i)
            if (!visit(row(page, i))) return finish(true);
        if (rows < static_cast<int>(exportPage)) return finish(true);
        parameters[1] = text(page, rows - 1, 0);
    }
}

// The names' reports' ids first, by the index of names and ids; then the reports a page of ids
// at a time, each page its own statement as above.
bool eachOf(Db& d, const std::string& names, const SchoolFilter& bounds, const VisitRow& visit) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result unlimited(PQexec(d.connection, "SET statement_timeout = 0"));
    const auto finish = [&](bool whole) {
        const Result limited(PQexec(d.connection, "SET statement_timeout = '1s'"));
        return whole;
    };
    std::vector<std::string> parameters{names};
    std::string sql = std::string("SELECT id FROM reports WHERE ") + namedSchools;
    sql += receivedWithin(bounds, parameters);
    const Result found = run(d, sql + " ORDER BY id DESC", parameters);
    if (!ok(found)) return finish(false);
    const int count = PQntuples(found.get());
    for (int from = 0; from < count; from += static_cast<int>(exportPage)) {
        std::string ids = "{";
        for (int k = from; k < std::min(count, from + static_cast<int>(exportPage)); ++k)
            ids.append(k > from ? "," : "").append(text(found, k, 0));
        const Result page = run(d,
                                std::string("SELECT ") + reportColumns +
                                    " FROM reports WHERE id = ANY($1::bigint[]) ORDER BY id DESC",
                                {ids + "}"});
        if (!ok(page)) return finish(false);
        for (int i = 0; i < PQntuples(page.get()); ++i)
            if (!visit(row(page, i))) return finish(true);
    }
    return finish(true);
}

// The schools' keys first (a few columns each), then their latest reports by id, a page of them
// at a time: a few hundred reports held at once, and a round trip per page rather than per few
// schools (at 18,000 schools, 16 a trip made the trips most of a view's time).
bool visitSchools(Db& d, const Result& keys, const VisitSchool& visit) {
    bool whole = ok(keys), wanted = true;
    constexpr int batch = 256;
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
    return whole;
}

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
    const bool whole = visitSchools(d, keys, visit);
    const Result limited(PQexec(d.connection, "SET statement_timeout = '1s'"));
    return whole;
}

long long countSchools(Db& d, const SchoolFilter& school) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r =
        run(d, "SELECT count(*) FROM school_summary WHERE " + condition(school), {school.text});
    return ok(r) && PQntuples(r.get()) == 1 ? number(r, 0, 0) : 0;
}

// A read of the reports table, which a lock on it or a server that is gone stops.
bool answers(Db& d, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d, "SELECT 1 FROM reports LIMIT 1", {});
    if (ok(r)) return true;
    error = oneLine(PQerrorMessage(d.connection));
    return false;
}

}  // namespace netcheck::collector::postgres
