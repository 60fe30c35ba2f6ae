// What the SQLite store's files share: the connection, a statement for one read, and what each
// concern gives the others (its tables, its prepared statements, the summary's
// folding, the file's checks).
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <variant>
#include <vector>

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

// A statement's parameter: a text or a number.
using Value = std::variant<std::string, long long>;

// A prepared statement for one read, finalised on every way out.
struct Query {
    sqlite3_stmt* s = nullptr;
    Query(sqlite3* db, const std::string& sql) {
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() { sqlite3_finalize(s); }
    // Binds text and number parameters in order, from ?1 on; each is copied, so the values
    // need not outlive the call.
    void bind(const std::vector<Value>& values) {
        if (!s) return;
        int column = 1;
        for (const Value& v : values) {
            if (const auto* text = std::get_if<std::string>(&v))
                sqlite3_bind_text(s, column++, text->data(), static_cast<int>(text->size()),
                                  SQLITE_TRANSIENT);
            else
                sqlite3_bind_int64(s, column++, std::get<long long>(v));
        }
    }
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

// One statement that changes rows, with text and number parameters in order, run to its end.
inline bool change(Db& d, const std::string& sql, const std::vector<Value>& values) {
    Query q(d.db, sql);
    if (!q.s) return false;
    q.bind(values);
    return sqlite3_step(q.s) == SQLITE_DONE;
}

// Each concern's tables, made after the reports' own when a connection opens.
extern const char* const summaryStateSchema;  // summary.cpp
extern const char* const sessionsSchema;      // sessions.cpp
extern const char* const accountsSchema;      // accounts.cpp
extern const char* const auditSchema;         // audit.cpp

// accounts.cpp: the account in a row's columns from `first` on, as accountColumns lists them.
Account accountAt(Query& q, int first = 0);

// sessions.cpp: a sessions table made before sessions had accounts gets their column.
bool sessionsKept(Db& d, std::string& error);

// rounds.cpp: the reports past summary_state.folded taken into their rounds' figures, a part of
// the summary's folding.
std::string roundsFold();

// The statements each connection prepares once, standing with their concerns.
extern const char* const insertReport;   // writer.cpp
extern const char* const addToCarriers;  // retention.cpp
extern const char* const addToPeriod;    // retention.cpp

// summary.cpp: a database written before the summary was kept gets it now, made from its
// reports in one transaction.
bool summaryKept(Db& d, std::string& error);
// summary.cpp: the reports the summary has not taken in yet folded in, in a transaction of its
// own unless one is open; true when there were none, or they are in.
bool folded(Db& d, bool inTransaction = false);

// readers.cpp: one row per school whose keys `keys` gives (latest_id, reports, first_at), with
// its latest report read by id, until `visit` answers false; false when the database failed.
bool visitSchools(Db& d, Query& keys, const VisitSchool& visit);

// file.cpp: whether the file open is still the one at the path.
bool stillThere(Db& d, std::string& error);
// file.cpp: whether the file system holding the database keeps the free space it must.
bool roomLeft(Db& d, std::string& error);

}  // namespace netcheck::collector::sqlite
