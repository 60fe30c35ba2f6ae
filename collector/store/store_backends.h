// The database backends behind store.h: one namespace and one file each, with the same
// functions; store.cpp picks one by the database URL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace netcheck::collector {

// The columns both databases share. received_at is text in UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ",
// so it sorts and groups by day alike in both.
inline constexpr const char* reportColumns =
    "id, received_at, peer_address, client_address, school, local_ip, public_ip, configured_dns, "
    "interfaces_info, routes, outbound_if, c4_result, carriers";

// How many reports an export reads at a time.
inline constexpr std::size_t exportPage = 32;

// The schools, one row each in the order asked for: the id of its latest report, its number
// of reports and its first report's time. Only these few columns are sorted, whatever the
// reports hold; each latest report is then read by its id. `filter` is the backend's condition
// on the school's name.
inline std::string schoolKeysQuery(const std::string& filter, bool oldestFirst) {
    const std::string order = oldestFirst ? " ASC" : " DESC";
    std::string sql =
        "SELECT s.latest_id, s.reports, s.first_at FROM (SELECT max(id) AS latest_id, "
        "count(*) AS reports, min(received_at) AS first_at FROM reports WHERE ";
    sql += filter;
    sql +=
        " GROUP BY school) AS s JOIN reports ON reports.id = s.latest_id ORDER BY "
        "reports.received_at";
    sql += order;
    sql += ", reports.id";
    return sql + order;
}

namespace sqlite {

struct Db;
struct Closer {
    void operator()(Db* db) const;
};

std::unique_ptr<Db, Closer> open(const std::string& path, std::string& error,
                                 long long minFreeDisk);
bool save(Db& db, const std::vector<StoredReport>& reports, std::string& error);
long long count(Db& db);
std::vector<Count> perCarrierSet(Db& db);  // by the carriers column as stored
std::vector<Count> perDay(Db& db, int utcOffset);
std::vector<ReportRow> latest(Db& db, const SchoolFilter& school, int limit);
std::optional<ReportRow> find(Db& db, long long id);
bool addSession(Db& db, const std::string& idHash, const std::string& tokenHash,
                long long expiresAt, long long now);
bool sessionValid(Db& db, const std::string& idHash, const std::string& tokenHash, long long now);
bool removeSession(Db& db, const std::string& idHash);
bool each(Db& db, const SchoolFilter& school, const VisitRow& visit);
bool schools(Db& db, const SchoolFilter& school, bool oldestFirst, const VisitSchool& visit);

}  // namespace sqlite

namespace postgres {

struct Db;
struct Closer {
    void operator()(Db* db) const;
};

std::unique_ptr<Db, Closer> open(const std::string& url, std::string& error);
bool save(Db& db, const std::vector<StoredReport>& reports, std::string& error);
long long count(Db& db);
std::vector<Count> perCarrierSet(Db& db);  // by the carriers column as stored
std::vector<Count> perDay(Db& db, int utcOffset);
std::vector<ReportRow> latest(Db& db, const SchoolFilter& school, int limit);
std::optional<ReportRow> find(Db& db, long long id);
bool addSession(Db& db, const std::string& idHash, const std::string& tokenHash,
                long long expiresAt, long long now);
bool sessionValid(Db& db, const std::string& idHash, const std::string& tokenHash, long long now);
bool removeSession(Db& db, const std::string& idHash);
bool each(Db& db, const SchoolFilter& school, const VisitRow& visit);
bool schools(Db& db, const SchoolFilter& school, bool oldestFirst, const VisitSchool& visit);

}  // namespace postgres

}  // namespace netcheck::collector
