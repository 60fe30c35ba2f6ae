// The SQLite store's dashboard accounts: their table, and an account added, read and changed.
#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

// No account is named "": that name stands for the token file's sessions. A token digest is
// unique where there is one, so a token finds its account through the index.
const char* const accountsSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  name TEXT PRIMARY KEY CHECK (name <> ''),
  role TEXT NOT NULL CHECK (role IN ('admin', 'area')),
  areas TEXT NOT NULL DEFAULT '[]',
  password_hash TEXT NOT NULL,
  token_digest TEXT NOT NULL DEFAULT '',
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  last_sign_in_at INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE UNIQUE INDEX IF NOT EXISTS accounts_token ON accounts (token_digest)
  WHERE token_digest <> '';
)sql";

Account accountAt(Query& q, int first) {
    Account a;
    a.name = q.text(first);
    a.role = roleOf(q.text(first + 1));
    a.areas = areasOf(q.text(first + 2));
    a.passwordHash = q.text(first + 3);
    a.tokenDigest = q.text(first + 4);
    a.disabled = q.number(first + 5) != 0;
    a.createdAt = q.number(first + 6);
    a.lastSignInAt = q.number(first + 7);
    return a;
}

namespace {

// How a change of one account by name went, from whether its statement ran to its end.
AccountChange changed(Db& d, bool ran) {
    if (!ran) return AccountChange::failed;
    return sqlite3_changes(d.db) > 0 ? AccountChange::done : AccountChange::missing;
}

// The account's row changed and, with `endSessions`, its sessions deleted in the same
// transaction, so that no sign-in made before the change outlives it.
AccountChange changeEndingSessions(Db& d, const std::string& name, const std::string& sql,
                                   const std::vector<Value>& values, bool endSessions) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return AccountChange::failed;
    AccountChange result = changed(d, change(d, sql, values));
    if (result == AccountChange::done && endSessions &&
        !change(d, "DELETE FROM sessions WHERE account = ?1", {name}))
        result = AccountChange::failed;
    if (result != AccountChange::failed &&
        sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
        return result;
    sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return AccountChange::failed;
}

}  // namespace

AccountChange addAccount(Db& d, const Account& a) {
    const std::lock_guard<std::mutex> guard(d.lock);
    if (!change(d,
                "INSERT INTO accounts (name, role, areas, password_hash, token_digest, disabled, "
                "created_at, last_sign_in_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                "ON CONFLICT (name) DO NOTHING",
                {a.name, roleText(a.role), areasText(a.areas), a.passwordHash, a.tokenDigest,
                 static_cast<long long>(a.disabled), a.createdAt, a.lastSignInAt}))
        return AccountChange::failed;
    return sqlite3_changes(d.db) > 0 ? AccountChange::done : AccountChange::exists;
}

std::optional<Account> findAccount(Db& d, const std::string& name, bool& failed) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, std::string("SELECT ") + accountColumns + " FROM accounts WHERE name = ?1");
    q.bind({name});
    std::optional<Account> found;
    failed = !q.visit([&] {
        found = accountAt(q);
        return false;
    });
    return found;
}

// The term token_digest <> '' is the partial index's own, so that the index is used.
std::optional<Account> accountByToken(Db& d, const std::string& tokenDigest) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, std::string("SELECT ") + accountColumns +
                      " FROM accounts WHERE token_digest = ?1 AND token_digest <> '' AND "
                      "disabled = 0");
    q.bind({tokenDigest});
    if (!q.step()) return std::nullopt;
    return accountAt(q);
}

std::optional<std::vector<Account>> listAccounts(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, std::string("SELECT ") + accountColumns + " FROM accounts ORDER BY name");
    std::vector<Account> accounts;
    if (!q.visit([&] {
            accounts.push_back(accountAt(q));
            return true;
        }))
        return std::nullopt;
    return accounts;
}

AccountChange setPassword(Db& d, const std::string& name, const std::string& hash) {
    return changeEndingSessions(d, name, "UPDATE accounts SET password_hash = ?2 WHERE name = ?1",
                                {name, hash}, true);
}

AccountChange setDisabled(Db& d, const std::string& name, bool disabled) {
    return changeEndingSessions(d, name, "UPDATE accounts SET disabled = ?2 WHERE name = ?1",
                                {name, static_cast<long long>(disabled)}, true);
}

AccountChange setTokenDigest(Db& d, const std::string& name, const std::string& digest) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return changed(
        d, change(d, "UPDATE accounts SET token_digest = ?2 WHERE name = ?1", {name, digest}));
}

bool noteSignIn(Db& d, const std::string& name, long long at) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return changed(d, change(d, "UPDATE accounts SET last_sign_in_at = ?2 WHERE name = ?1",
                             {name, at})) == AccountChange::done;
}

}  // namespace netcheck::collector::sqlite
