// What the PostgreSQL store's files share: the connection, a statement run on it (made again
// first when the server ended it), its results read, and what each concern gives the others.
// The PostgreSQL store is for a deployment that outgrows one file or runs several collectors
// behind a load balancer. One connection, serialised; every statement is parameterised, and a
// commit is durable before the collector answers.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/store_backends.h"

namespace netcheck::collector::postgres {

struct Db {
    PGconn* connection = nullptr;
    std::mutex lock;
    std::string shard;          // this connection's rows of the summary's counts
    bool savePrepared = false;  // on this connection's current session
};

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The server's message on one line, for the log.
std::string oneLine(std::string message);

// Whether the connection can take a statement now. One the server has ended (a restart, a
// failover, an idle-connection reaper) is noticed before anything is sent, by reading what the
// server said meanwhile, and made again.
bool ready(Db& d);

// A statement with text parameters, on a connection made again first if the server ended it.
// A read whose connection broke while it ran is tried once more; a write never is, since it may
// have committed just before the connection broke: it fails, and the next write finds the
// connection made again.
Result run(Db& d, const std::string& sql, const std::vector<std::string>& parameters,
           bool retry = true);

bool ok(const Result& r);
std::string text(const Result& r, int row, int column);
long long number(const Result& r, int row, int column);

// readers.cpp: one row per school whose keys `keys` holds (latest_id, reports, first_at), with
// its latest report read by id, a few at a time, until `visit` answers false; false when the
// database failed.
bool visitSchools(Db& d, const Result& keys, const VisitSchool& visit);

// Each concern's tables, made after the reports' own when a connection opens.
extern const char* const sessionsSchema;  // sessions.cpp
extern const char* const accountsSchema;  // accounts.cpp
extern const char* const auditSchema;     // audit.cpp

// accounts.cpp: the account in a row's columns from `first` on, as accountColumns lists them.
Account accountAt(const Result& r, int row, int first = 0);

// summary.cpp: a database written before the summary was kept gets it now, made from its
// reports in one transaction.
bool summaryKept(Db& d, std::string& error);

}  // namespace netcheck::collector::postgres
