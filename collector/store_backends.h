// The database backends behind store.h: one namespace and one file each, with the same
// functions; store.cpp picks one by the database URL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace netcheck::collector {

// The columns both databases share. received_at is text in UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ",
// so it sorts and groups by day alike in both.
inline constexpr const char* reportColumns =
    "id, received_at, peer_address, client_address, school, local_ip, public_ip, configured_dns, "
    "interfaces_info, routes, outbound_if, c4_result, carriers";

namespace sqlite {

struct Db;
struct Closer {
    void operator()(Db* db) const;
};

std::unique_ptr<Db, Closer> open(const std::string& url, std::string& error);
bool save(Db& db, const std::vector<StoredReport>& reports, std::string& error);
long long count(Db& db);
std::vector<Count> perCarrierSet(Db& db);  // by the carriers column as stored
std::vector<Count> perDay(Db& db);
std::vector<ReportRow> latest(Db& db, const std::string& school, int limit);
std::optional<ReportRow> find(Db& db, long long id);
bool each(Db& db, const std::string& school, const VisitRow& visit);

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
std::vector<Count> perDay(Db& db);
std::vector<ReportRow> latest(Db& db, const std::string& school, int limit);
std::optional<ReportRow> find(Db& db, long long id);
bool each(Db& db, const std::string& school, const VisitRow& visit);

}  // namespace postgres

}  // namespace netcheck::collector
