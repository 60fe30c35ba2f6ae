// The SQLite store's writer: a batch of reports in one transaction, in a file that is still
// there and on a file system with room.
#include <chrono>

#include "rules/district_time.h"
#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

const char* const insertReport =
    "INSERT INTO reports (received_at, peer_address, client_address, school, local_ip, "
    "public_ip, configured_dns, interfaces_info, routes, outbound_if, c4_result, carriers) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

namespace {

// How many reports the writer lets gather before it folds them in itself.
constexpr long long foldAfter = 4096;

bool insert(Db& d, const StoredReport& report, std::string& error) {
    sqlite3_stmt* s = d.insert;
    int column = 1;
    const auto bind = [&](const std::string& text) {
        sqlite3_bind_text(s, column++, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    };
    const std::string receivedAt = storedTime(std::chrono::system_clock::now());
    bind(receivedAt);
    bind(report.peer);
    bind(report.client);
    for (const std::string& field : report.fields) bind(field);
    bind(report.carriers);
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(d.db);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
}

}  // namespace

// One transaction for all of them: one synchronisation of the disk however many arrived. The
// file is checked before and after, so nothing is answered as stored in a file that is gone.
bool save(Db& d, const std::vector<StoredReport>& reports, std::string& error) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!stillThere(d, error) || !roomLeft(d, error)) return false;
    if (sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        return false;
    }
    bool written = true;
    for (const StoredReport& report : reports)
        if (!(written = insert(d, report, error))) break;
    const long long unfolded = d.unfolded + static_cast<long long>(reports.size());
    const bool fold = unfolded >= foldAfter;
    if (written && fold && !folded(d, true)) {
        error = sqlite3_errmsg(d.db);
        written = false;
    }
    if (!written) {
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    if (sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(d.db);
        sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    d.unfolded = fold ? 0 : unfolded;
    return stillThere(d, error);
}

}  // namespace netcheck::collector::sqlite
