// The PostgreSQL store's connection: one, serialised, made again when the server ended it, with
// the log saying once that the database went away and once that it is back; statements run on
// it, and their results read.
#include <chrono>

#include "logs/log.h"
#include "store/postgres/db.h"

namespace netcheck::collector::postgres {

void Closer::operator()(Db* d) const {
    PQfinish(d->connection);
    delete d;
}

namespace {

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

}  // namespace

std::string oneLine(std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    for (char& c : message)
        if (c == '\n') c = ' ';
    return message;
}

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

Result run(Db& d, const std::string& sql, const std::vector<std::string>& parameters, bool retry) {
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

}  // namespace netcheck::collector::postgres
