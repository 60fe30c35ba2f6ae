// The SQLite store's dashboard sign-ins: their table, and a session made, checked and ended.
#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

const char* const sessionsSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id_hash TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  account TEXT NOT NULL DEFAULT ''
);
)sql";

namespace {

bool hasAccountColumn(Db& d) {
    Query q(d.db, "SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'account'");
    return q.step();
}

}  // namespace

// Checked again inside the write transaction: another process on the file may have added the
// column meanwhile. The index is made after the column, which an older table lacks until now.
bool sessionsKept(Db& d, std::string& error) {
    const auto exec = [&](const char* sql) {
        return sqlite3_exec(d.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    bool kept = hasAccountColumn(d);
    if (!kept && exec("BEGIN IMMEDIATE")) {
        kept = (hasAccountColumn(d) ||
                exec("ALTER TABLE sessions ADD COLUMN account TEXT NOT NULL DEFAULT ''")) &&
               exec("COMMIT");
        if (!kept) exec("ROLLBACK");
    }
    kept = kept && exec("CREATE INDEX IF NOT EXISTS sessions_account ON sessions (account)");
    if (!kept)
        error = "cannot bring the database " + d.path + " up to date: " + sqlite3_errmsg(d.db);
    return kept;
}

bool addSession(Db& d, const std::string& idHash, const std::string& tokenHash,
                const std::string& account, long long expiresAt, long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    change(d, "DELETE FROM sessions WHERE expires_at <= ?1", {now});
    return change(d,
                  "INSERT INTO sessions (id_hash, token_hash, account, expires_at) VALUES (?1, "
                  "?2, ?3, ?4)",
                  {idHash, tokenHash, account, expiresAt});
}

// A token file's session (account "") must hold the current token's digest; an account's is
// good while the account is there and enabled, whatever token it was made beside.
std::optional<Account> sessionAccount(Db& d, const std::string& idHash,
                                      const std::string& tokenHash, long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, std::string("SELECT s.account, ") + accountColumns +
                      " FROM sessions AS s LEFT JOIN accounts AS a ON a.name = s.account AND "
                      "s.account <> '' WHERE s.id_hash = ?1 AND s.expires_at > ?3 AND "
                      "((s.account = '' AND s.token_hash = ?2) OR (a.disabled = 0 AND "
                      "s.token_hash = a.password_hash))");
    if (!q.s) return std::nullopt;
    q.bind({idHash, tokenHash, now});
    if (!q.step()) return std::nullopt;
    if (q.text(0).empty()) return Account{};
    return accountAt(q, 1);
}

bool removeSession(Db& d, const std::string& idHash) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return change(d, "DELETE FROM sessions WHERE id_hash = ?1", {idHash});
}

}  // namespace netcheck::collector::sqlite
