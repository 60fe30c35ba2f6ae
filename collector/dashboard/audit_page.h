// The audit log's page and JSON, rendered from its entries.
#pragma once

#include <string>
#include <vector>

#include "rules/rows.h"

namespace netcheck::collector {

// One page of entries (newest first) under the filters; `more` when older entries follow.
std::string auditPage(const std::vector<AuditEntry>& entries, const AuditFilter& filter, bool more,
                      int utcOffset);
std::string auditJson(const std::vector<AuditEntry>& entries, bool more);

}  // namespace netcheck::collector
