// The PostgreSQL store's dashboard accounts: their table, and an account added, read and changed.
#include "store/postgres/db.h"

namespace netcheck::collector::postgres {

// No account is named "": that name stands for the token file's sessions. A token digest is
// unique where there is one, so a token finds its account through the index.
const char* const accountsSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  name TEXT PRIMARY KEY CHECK (name <> ''),
  role TEXT NOT NULL CHECK (role IN ('admin', 'area')),
  areas TEXT NOT NULL DEFAULT '[]',
  password_hash TEXT NOT NULL,
  token_digest TEXT NOT NULL DEFAULT '',
  disabled BOOLEAN NOT NULL DEFAULT false,
  created_at BIGINT NOT NULL DEFAULT 0,
  last_sign_in_at BIGINT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS accounts_token ON accounts (token_digest)
  WHERE token_digest <> '';
)sql";

Account accountAt(const Result& r, int row, int first) {
    Account a;
    a.name = text(r, row, first);
    a.role = roleOf(text(r, row, first + 1));
    a.areas = areasOf(text(r, row, first + 2));
    a.passwordHash = text(r, row, first + 3);
    a.tokenDigest = text(r, row, first + 4);
    a.disabled = text(r, row, first + 5) == "t";
    a.createdAt = number(r, row, first + 6);
    a.lastSignInAt = number(r, row, first + 7);
    return a;
}

namespace {

// How a change of one account by name went, from its statement's rows: one per account changed.
AccountChange changed(const Result& r) {
    if (!ok(r)) return AccountChange::failed;
    return PQntuples(r.get()) > 0 ? AccountChange::done : AccountChange::missing;
}

// The account's row changed by `update` (an UPDATE ... RETURNING name, with the account's
// name as $1) and, where `ended` says, its sessions deleted by the same statement, so that
// no sign-in made before the change outlives it on any collector.
AccountChange changeEndingSessions(Db& d, const std::string& update, const std::string& ended,
                                   const std::vector<std::string>& parameters) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return changed(run(d,
                       "WITH changed AS (" + update +
                           "), ended AS (DELETE FROM sessions WHERE account IN (SELECT name FROM "
                           "changed WHERE " +
                           ended + ")) SELECT 1 FROM changed",
                       parameters, false));
}

}  // namespace

AccountChange addAccount(Db& d, const Account& a) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r =
        run(d,
            "INSERT INTO accounts (name, role, areas, password_hash, token_digest, disabled, "
            "created_at, last_sign_in_at) VALUES ($1, $2, $3, $4, $5, $6::boolean, $7::bigint, "
            "$8::bigint) ON CONFLICT (name) DO NOTHING RETURNING 1",
            {a.name, roleText(a.role), areasText(a.areas), a.passwordHash, a.tokenDigest,
             a.disabled ? "true" : "false", std::to_string(a.createdAt),
             std::to_string(a.lastSignInAt)},
            false);
    if (!ok(r)) return AccountChange::failed;
    return PQntuples(r.get()) > 0 ? AccountChange::done : AccountChange::exists;
}

std::optional<Account> findAccount(Db& d, const std::string& name, bool& failed) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r =
        run(d, std::string("SELECT ") + accountColumns + " FROM accounts WHERE name = $1", {name});
    failed = !ok(r);
    if (failed || PQntuples(r.get()) == 0) return std::nullopt;
    return accountAt(r, 0);
}

// The term token_digest <> '' is the partial index's own, so that the index is used.
std::optional<Account> accountByToken(Db& d, const std::string& tokenDigest) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d,
                         std::string("SELECT ") + accountColumns +
                             " FROM accounts WHERE token_digest = $1 AND token_digest <> '' AND "
                             "NOT disabled",
                         {tokenDigest});
    if (!ok(r) || PQntuples(r.get()) == 0) return std::nullopt;
    return accountAt(r, 0);
}

// By the names' bytes, as SQLite orders them, whatever the database's collation.
std::optional<std::vector<Account>> listAccounts(Db& d) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(
        d, std::string("SELECT ") + accountColumns + " FROM accounts ORDER BY name COLLATE \"C\"",
        {});
    if (!ok(r)) return std::nullopt;
    std::vector<Account> accounts;
    for (int i = 0; i < PQntuples(r.get()); ++i) accounts.push_back(accountAt(r, i));
    return accounts;
}

AccountChange setPassword(Db& d, const std::string& name, const std::string& hash) {
    return changeEndingSessions(
        d, "UPDATE accounts SET password_hash = $2 WHERE name = $1 RETURNING name", "true",
        {name, hash});
}

AccountChange setDisabled(Db& d, const std::string& name, bool disabled) {
    return changeEndingSessions(
        d, "UPDATE accounts SET disabled = $2::boolean WHERE name = $1 RETURNING name", "true",
        {name, disabled ? "true" : "false"});
}

AccountChange setTokenDigest(Db& d, const std::string& name, const std::string& digest) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return changed(run(d, "UPDATE accounts SET token_digest = $2 WHERE name = $1 RETURNING 1",
                       {name, digest}, false));
}

bool noteSignIn(Db& d, const std::string& name, long long at) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return changed(run(d,
                       "UPDATE accounts SET last_sign_in_at = $2::bigint WHERE name = $1 "
                       "RETURNING 1",
                       {name, std::to_string(at)}, false)) == AccountChange::done;
}

}  // namespace netcheck::collector::postgres
