// What the store's tests share: a connection of their own beside the store's, on SQLite and on
// PostgreSQL (a schema of each test's own, so that they run side by side), and a report.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace netcheck::collector::store_test {

using Rows = std::vector<std::vector<std::string>>;

// A connection of the test's own, beside the store's.
struct Raw {
    virtual ~Raw() = default;
    virtual Rows rows(const std::string& sql) = 0;
    void exec(const std::string& sql) { rows(sql); }
};

struct RawSqlite : Raw {
    sqlite3* db = nullptr;
    explicit RawSqlite(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~RawSqlite() override { sqlite3_close(db); }
    Rows rows(const std::string& sql) override {
        Rows out;
        char* error = nullptr;
        const int rc = sqlite3_exec(
            db, sql.c_str(),
            [](void* to, int n, char** values, char**) {
                auto& rows = *static_cast<Rows*>(to);
                rows.emplace_back();
                for (int i = 0; i < n; ++i) rows.back().push_back(values[i] ? values[i] : "");
                return 0;
            },
            &out, &error);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
        sqlite3_free(error);
        return out;
    }
};

struct RawPostgres : Raw {
    PGconn* c;
    explicit RawPostgres(const std::string& url) : c(PQconnectdb(url.c_str())) {}
    ~RawPostgres() override { PQfinish(c); }
    Rows rows(const std::string& sql) override {
        PGresult* r = PQexec(c, sql.c_str());
        const auto status = PQresultStatus(r);
        EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
            << sql << ": " << PQerrorMessage(c);
        Rows out;
        for (int i = 0; status == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
            out.emplace_back();
            for (int j = 0; j < PQnfields(r); ++j) out.back().push_back(PQgetvalue(r, i, j));
        }
        PQclear(r);
        return out;
    }
};

inline StoredReport report(const std::string& school, const std::string& carriers) {
    StoredReport r;
    r.fields[ReportField::school] = school;
    r.fields[ReportField::c4Result] = carriers;
    r.peer = r.client = "192.0.2.1";
    r.carriers = carriers;
    return r;
}

struct Engine {
    std::string name, url;
    std::unique_ptr<Raw> raw;
    std::string refuseSchool;  // SQL that makes writing the school "refused" fail
};

// The test database with a schema of the test's own, so that the tests that run side by side
// each have their own tables; none when no database is given.
inline std::optional<std::string> postgresUrl(const std::string& schema) {
    const char* url = std::getenv("NETCHECK_TEST_POSTGRES_URL");
    if (!url || !*url) return std::nullopt;
    RawPostgres(url).exec("CREATE SCHEMA IF NOT EXISTS " + schema);
    const std::string base(url);
    return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema;
}

inline std::vector<Engine> engines(const std::string& dir, const std::string& schema) {
    std::vector<Engine> found;
    const std::string path = dir + "/summary.db";
    found.push_back({"SQLite", "sqlite:" + path, nullptr,
                     "CREATE TRIGGER refuse BEFORE INSERT ON reports WHEN NEW.school = "
                     "'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"});
    if (const auto url = postgresUrl(schema))
        found.push_back({"PostgreSQL", *url, nullptr,
                         "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                         "IF NEW.school = 'refused' THEN RAISE EXCEPTION 'refused'; END IF; "
                         "RETURN NEW; END $$; CREATE TRIGGER refuse BEFORE INSERT ON "
                         "school_summary FOR EACH ROW EXECUTE FUNCTION refuse()"});
    return found;
}

constexpr const char* dropAll =
    "DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts, sessions, "
    "accounts, audit, rounds, round_schools, rounds_made; DROP FUNCTION IF EXISTS refuse(); "
    "DROP FUNCTION IF EXISTS round_schools_changed()";

// A store on an empty database of the engine's (its tables dropped first on PostgreSQL), and
// `e.raw` on the same database beside it; none, with `error`, when it cannot be opened.
inline StoreHandle openEmpty(Engine& e, std::string& error) {
    if (e.name == "PostgreSQL") {
        RawPostgres(e.url).exec(dropAll);
        e.raw = std::make_unique<RawPostgres>(e.url);
    }
    StoreHandle store = openStore(e.url, error);
    if (store && !e.raw) e.raw = std::make_unique<RawSqlite>(e.url.substr(7));
    return store;
}

}  // namespace netcheck::collector::store_test
