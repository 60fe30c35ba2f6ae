// The SQLite store's audit log: its table, an entry added, and a page of entries read.
#include <algorithm>

#include "store/sqlite/db.h"

namespace netcheck::collector::sqlite {

// AUTOINCREMENT, so that no id is ever given twice. Each filter has an index that ends in id,
// so a page of any of them is read from where the last one ended, newest first.
const char* const auditSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  account TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL,
  client TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_account ON audit (account, id);
CREATE INDEX IF NOT EXISTS audit_action ON audit (action, id);
CREATE INDEX IF NOT EXISTS audit_account_action ON audit (account, action, id);
)sql";

bool addAudit(Db& d, const AuditEntry& e) {
    const std::lock_guard<std::mutex> guard(d.lock);
    return change(d,
                  "INSERT INTO audit (at, account, action, detail, client) VALUES (?1, ?2, ?3, "
                  "?4, ?5)",
                  {e.at, e.account, e.action, e.detail, e.client});
}

std::optional<std::vector<AuditEntry>> auditEntries(Db& d, const AuditFilter& filter) {
    std::string sql = "SELECT id, at, account, action, detail, client FROM audit WHERE id < ?1";
    std::vector<Value> values{filter.beforeId};
    for (const auto& [column, value] :
         {std::pair{"account", &filter.account}, std::pair{"action", &filter.action}})
        if (!value->empty()) {
            values.push_back(*value);
            sql += std::string(" AND ") + column + " = ?" + std::to_string(values.size());
        }
    values.push_back(static_cast<long long>(std::max(filter.limit, 0)));
    sql += " ORDER BY id DESC LIMIT ?" + std::to_string(values.size());
    const std::lock_guard<std::mutex> guard(d.lock);
    Query q(d.db, sql);
    q.bind(values);
    std::vector<AuditEntry> entries;
    if (!q.visit([&] {
            entries.push_back({q.number(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5)});
            return true;
        }))
        return std::nullopt;
    return entries;
}

}  // namespace netcheck::collector::sqlite
