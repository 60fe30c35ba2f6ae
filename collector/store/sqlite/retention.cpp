// The SQLite store's retention: old reports deleted in batches, and the summary with them.
#include <initializer_list>
#include <string_view>
#include <variant>

#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

const char* const addToCarriers =
    "INSERT INTO carrier_counts (carriers, shard, reports) VALUES (?1, 0, ?2) "
    "ON CONFLICT (carriers, shard) DO UPDATE SET reports = reports + excluded.reports";
const char* const addToPeriod =
    "INSERT INTO period_counts (period, shard, reports) VALUES (?1, 0, ?2) "
    "ON CONFLICT (period, shard) DO UPDATE SET reports = reports + excluded.reports";

namespace {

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

// The counts of a change, in the transaction that holds it.
bool countChange(Db& d, const SummaryChange& change, std::string& error) {
    for (const auto& [carriers, n] : change.carriers)
        if (!changeWith(d, d.addToCarriers, {carriers, n}, error)) return false;
    for (const auto& [period, n] : change.periods)
        if (!changeWith(d, d.addToPeriod, {period, n}, error)) return false;
    return true;
}

}  // namespace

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
                          ") RETURNING " + removedColumns());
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
                     deleted == 0 ? "DELETE FROM carrier_counts WHERE reports = 0; "
                                    "DELETE FROM period_counts WHERE reports = 0; COMMIT"
                                  // Figures changed without a new latest report: a read of
                                  // what changed since a mark starts afresh.
                                  : "DELETE FROM carrier_counts WHERE reports = 0; "
                                    "DELETE FROM period_counts WHERE reports = 0; "
                                    "UPDATE rounds_made SET generation = generation + 1; COMMIT",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail();
    return deleted;
}

}  // namespace netcheck::collector::sqlite
