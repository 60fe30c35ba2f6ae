// Who did what: the audit log written as things happen, its administrator's page and JSON, and
// the line every dashboard page shows of who is signed in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "routes.h"

namespace netcheck::collector {

// What the audit log names the token file's token by, for it is no account.
inline constexpr const char* tokenSignIn = "令牌";
// What a refused sign-in says of a name that is no account's.
inline constexpr const char* unknownName = "未知账户";
// Who the audit log names for what a viewer does.
inline std::string auditName(const Account& viewer) {
    return viewer.name.empty() ? tokenSignIn : viewer.name;
}

// 管理员 or 片区负责人.
std::string roleName(Role role);

// An entry in the audit log, now, and the same as one line of the error log. The log line is
// written whether or not the database took the entry.
void audit(Store& store, const std::string& account, const std::string& action,
           const std::string& detail, const std::string& client);

// /dashboard/audit and /dashboard/api/audit, for an administrator (404 for anyone else), in
// pages of 50 newest first, by account= and action=, before=ID for the next page; none for
// another path.
std::optional<Action> auditRead(const HttpRequest& request, std::shared_ptr<const Account> viewer,
                                int utcOffset);

// A page as the viewer sees it: who is signed in, and as what, under its heading.
HttpResponse withViewer(HttpResponse response, const Account& viewer, bool anyStatus = false);
// The same for a page sent in pieces (its heading is in the first).
void withViewer(Streamed& streamed, std::shared_ptr<const Account> viewer);

}  // namespace netcheck::collector
