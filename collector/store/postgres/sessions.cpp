// The PostgreSQL store's dashboard sign-ins: their table, and a session made, checked and ended.
#include "store/postgres/db.h"

namespace netcheck::collector::postgres {

// A table made before sessions had accounts gets their column when the schema is brought up to
// date (schema.cpp).
const char* const sessionsSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id_hash TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  account TEXT NOT NULL DEFAULT ''
);
)sql";

bool addSession(Db& d, const std::string& idHash, const std::string& tokenHash,
                const std::string& account, long long expiresAt, long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    run(d, "DELETE FROM sessions WHERE expires_at <= $1::bigint", {std::to_string(now)}, false);
    return ok(run(d,
                  "INSERT INTO sessions (id_hash, token_hash, account, expires_at) VALUES ($1, "
                  "$2, $3, $4::bigint)",
                  {idHash, tokenHash, account, std::to_string(expiresAt)}, false));
}

// A token file's session (account "") must hold the current token's digest; an account's is
// good while the account is there and enabled, whatever token it was made beside. One
// statement, so that a change committed by another collector is seen whole or not at all.
std::optional<Account> sessionAccount(Db& d, const std::string& idHash,
                                      const std::string& tokenHash, long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d,
                         std::string("SELECT s.account, ") + accountColumns +
                             " FROM sessions AS s LEFT JOIN accounts AS a ON a.name = s.account "
                             "AND s.account <> '' WHERE s.id_hash = $1 AND s.expires_at > "
                             "$3::bigint AND ((s.account = '' AND s.token_hash = $2) OR (NOT "
                             "a.disabled AND s.token_hash = a.password_hash))",
                         {idHash, tokenHash, std::to_string(now)});
    if (!ok(r) || PQntuples(r.get()) != 1) return std::nullopt;
    if (text(r, 0, 0).empty()) return Account{};
    return accountAt(r, 0, 1);
}

bool removeSession(Db& d, const std::string& idHash) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return ok(run(d, "DELETE FROM sessions WHERE id_hash = $1", {idHash}, false));
}

}  // namespace netcheck::collector::postgres
