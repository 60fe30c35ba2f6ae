// The PostgreSQL store's audit log: its table, an entry added, and a page of entries read.
#include <algorithm>

#include "store/postgres/db.h"

namespace netcheck::collector::postgres {

// Each filter has an index that ends in id, so a page of any of them is read from where the
// last one ended, newest first. Ids are taken in the order entries are added, which
// collectors side by side may commit in another.
const char* const auditSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit (
  id BIGSERIAL PRIMARY KEY,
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
    return ok(run(d,
                  "INSERT INTO audit (at, account, action, detail, client) VALUES ($1, $2, $3, "
                  "$4, $5)",
                  {e.at, e.account, e.action, e.detail, e.client}, false));
}

std::optional<std::vector<AuditEntry>> auditEntries(Db& d, const AuditFilter& filter) {
    std::string sql =
        "SELECT id, at, account, action, detail, client FROM audit WHERE id < $1::bigint";
    std::vector<std::string> parameters{std::to_string(filter.beforeId)};
    for (const auto& [column, value] :
         {std::pair{"account", &filter.account}, std::pair{"action", &filter.action}})
        if (!value->empty()) {
            parameters.push_back(*value);
            sql += std::string(" AND ") + column + " = $" + std::to_string(parameters.size());
        }
    parameters.push_back(std::to_string(std::max(filter.limit, 0)));
    sql += " ORDER BY id DESC LIMIT $" + std::to_string(parameters.size()) + "::int";
    const std::lock_guard<std::mutex> guard(d.lock);
    const Result r = run(d, sql, parameters);
    if (!ok(r)) return std::nullopt;
    std::vector<AuditEntry> entries;
    for (int i = 0; i < PQntuples(r.get()); ++i)
        entries.push_back({number(r, i, 0), text(r, i, 1), text(r, i, 2), text(r, i, 3),
                           text(r, i, 4), text(r, i, 5)});
    return entries;
}

}  // namespace netcheck::collector::postgres
