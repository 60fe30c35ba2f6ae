// The audit log: written as things happen, read by an administrator.
#include "audit_routes.h"

#include <chrono>

#include "answers.h"
#include "dashboard/audit_page.h"
#include "dashboard/html.h"
#include "logs/log.h"
#include "rules/district_time.h"

namespace netcheck::collector {
namespace {

constexpr int auditPerPage = 50;

// The line under a page's heading.
std::string viewerLine(const Account& viewer) {
    // An empty name means the viewer signed in with the token and has no account name to show.
    std::string who = viewer.name.empty() ? std::string(tokenSignIn) : viewer.name;
    std::string line =
        "<p id=\"signed-in\">已登录：" + escapeHtml(who) + "（" + escapeHtml(roleName(viewer.role));
    // The first area follows a colon and later ones a list comma, so areas A and B read "：A、B"
    // after the role; without areas the bracket holds the role alone.
    for (std::size_t i = 0; i < viewer.areas.size(); ++i)
        line += (i == 0 ? "：" : "、") + escapeHtml(viewer.areas[i]);
    line += "）";
    if (viewer.role == Role::admin) line += " · <a href=\"/dashboard/audit\">操作记录</a>";
    return line + "</p>";
}

// The first Content-Type decides, and its name must be spelled exactly so. Only the start of the
// value is compared because a charset follows it.
bool isPage(const Headers& headers) {
    for (const auto& [name, value] : headers)
        if (name == "Content-Type") return value.starts_with("text/html");
    return false;
}

// The page with the line inserted after its heading; as it was when it has none.
std::string insertedAfterHeading(std::string html, const Account& viewer) {
    const std::size_t heading = html.find("</h1>");
    // 5 is the length of "</h1>", so the line lands just after the closing tag of the first
    // heading.
    if (heading != std::string::npos) html.insert(heading + 5, viewerLine(viewer));
    return html;
}

}  // namespace

std::string roleName(Role role) {
    return role == Role::admin ? "管理员" : "片区负责人";
}

void audit(Store& store, const std::string& account, const std::string& action,
           const std::string& detail, const std::string& client) {
    const AuditEntry entry{
        0, storedTime(std::chrono::system_clock::now()), account, action, detail, client};
    // The database is tried before the log line is written, so that the line can say when the
    // entry was not kept.
    const bool kept = addAudit(store, entry);
    logError("audit: " + action + " account=" + (account.empty() ? "-" : account) +
             " client=" + client + (detail.empty() ? "" : " " + detail) +
             (kept ? "" : " (not written to the database)"));
}

std::optional<Action> auditRead(const HttpRequest& request, std::shared_ptr<const Account> viewer,
                                int utcOffset) {
    const bool json = request.path == "/dashboard/api/audit";
    if (!json && request.path != "/dashboard/audit") return std::nullopt;
    AuditFilter filter;
    filter.account = formValue(request.query, "account");
    filter.action = formValue(request.query, "action");
    filter.limit = auditPerPage + 1;  // one more says whether there is a next page
    if (const std::string before = formValue(request.query, "before"); !before.empty()) {
        const auto id = storedId(before);
        if (!id) return answerNow(refusal(400, badRequest));
        filter.beforeId = *id;
    }
    // The function runs after auditRead has returned, so it holds its own copies of the filter and
    // flags and a share of the viewer, and nothing that refers to the request.
    return readThen([viewer, filter, json, utcOffset](Store& store) {
        if (viewer->role != Role::admin) return refusal(404, notFound);
        auto entries = auditEntries(store, filter);
        if (!entries) return refusal(503, readUnavailable);
        // With 51 rows read, the 51st only proves that an older page exists. It is dropped so that
        // the last entry left is the 50th, whose id becomes the next page's `before`.
        const bool more = entries->size() > static_cast<std::size_t>(auditPerPage);
        if (more) entries->pop_back();
        return json ? jsonAnswer(auditJson(*entries, more))
                    : page(200, auditPage(*entries, filter, more, utcOffset));
    });
}

HttpResponse withViewer(HttpResponse response, const Account& viewer, bool anyStatus) {
    // By default only a 200 page gets the line; `anyStatus` extends it to error pages too.
    // Responses that are not HTML pass through untouched.
    if (isPage(response.headers) && (anyStatus || response.status == 200))
        response.body = insertedAfterHeading(std::move(response.body), viewer);
    return response;
}

void withViewer(Streamed& streamed, std::shared_ptr<const Account> viewer) {
    if (!isPage(streamed.headers)) return;
    // The old producer is moved into the new function before that function replaces it, so the
    // wrapper can still call it. The viewer is shared because the stream may outlive the caller's
    // reference.
    streamed.produce = [produce = std::move(streamed.produce), viewer](Store& store,
                                                                       const WritePiece& write) {
        // The flag lives in this call, so every run of the producer starts with a fresh first
        // piece. The callback refers to it and must not be kept after the producer returns.
        bool first = true;
        return produce(store, [&](std::string piece) {
            if (std::exchange(first, false))
                piece = insertedAfterHeading(std::move(piece), *viewer);
            // The result of `write` is handed back, so the producer sees the same answer as
            // without the wrapper.
            return write(std::move(piece));
        });
    };
}

}  // namespace netcheck::collector
