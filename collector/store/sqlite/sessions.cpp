// The SQLite store's dashboard sign-ins: their table, and a session made, checked and ended.
#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

const char* const sessionsSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id_hash TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql";

bool addSession(Db& d, const std::string& idHash, const std::string& tokenHash, long long expiresAt,
                long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    change(d, "DELETE FROM sessions WHERE expires_at <= ?1", {now});
    return change(d, "INSERT INTO sessions (id_hash, token_hash, expires_at) VALUES (?1, ?2, ?3)",
                  {idHash, tokenHash, expiresAt});
}

bool sessionValid(Db& d, const std::string& idHash, const std::string& tokenHash, long long now) {
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db,
            "SELECT 1 FROM sessions WHERE id_hash = ?1 AND token_hash = ?2 AND expires_at > ?3");
    if (!q.s) return false;
    sqlite3_bind_text(q.s, 1, idHash.data(), static_cast<int>(idHash.size()), SQLITE_STATIC);
    sqlite3_bind_text(q.s, 2, tokenHash.data(), static_cast<int>(tokenHash.size()), SQLITE_STATIC);
    sqlite3_bind_int64(q.s, 3, now);
    return q.step();
}

bool removeSession(Db& d, const std::string& idHash) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return change(d, "DELETE FROM sessions WHERE id_hash = ?1", {idHash});
}

}  // namespace netcheck::collector::sqlite
