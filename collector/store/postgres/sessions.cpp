// The PostgreSQL store's dashboard sign-ins: their table, and a session made, checked and ended.
#include "store/postgres/db.h"

namespace netcheck::collector::postgres {

const char* const sessionsSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id_hash TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
)sql";

bool addSession(Db& d, const std::string& idHash, const std::string& tokenHash, long long expiresAt,
                long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    run(d, "DELETE FROM sessions WHERE expires_at <= $1::bigint", {std::to_string(now)}, false);
    return ok(run(d,
                  "INSERT INTO sessions (id_hash, token_hash, expires_at) VALUES ($1, $2, "
                  "$3::bigint)",
                  {idHash, tokenHash, std::to_string(expiresAt)}, false));
}

bool sessionValid(Db& d, const std::string& idHash, const std::string& tokenHash, long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d,
                         "SELECT 1 FROM sessions WHERE id_hash = $1 AND token_hash = $2 AND "
                         "expires_at > $3::bigint",
                         {idHash, tokenHash, std::to_string(now)});
    return ok(r) && PQntuples(r.get()) == 1;
}

bool removeSession(Db& d, const std::string& idHash) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return ok(run(d, "DELETE FROM sessions WHERE id_hash = $1", {idHash}, false));
}

}  // namespace netcheck::collector::postgres
