// The audit log's page and JSON.
#include "dashboard/audit_page.h"

#include "dashboard/html.h"
#include "dashboard/pages.h"
#include "rules/district_time.h"
#include "text/json_writer.h"

namespace netcheck::collector {
namespace {

// Carries both filters into the next page's link, so paging stays within the same selection. The
// values are encoded for a query, but the "&" between parameters is still bare, so the link needs
// escapeHtml before it goes into an attribute.
std::string filterLink(const AuditFilter& filter, long long beforeId) {
    return "/dashboard/audit?account=" + encodeQueryValue(filter.account) +
           "&action=" + encodeQueryValue(filter.action) + "&before=" + std::to_string(beforeId);
}

}  // namespace

std::string auditPage(const std::vector<AuditEntry>& entries, const AuditFilter& filter, bool more,
                      int utcOffset) {
    // The filter fields are filled with the current values, so submitting the form again keeps
    // them. It sends no `before`, which starts a new selection at its newest entry.
    std::string body =
        "<p><a href=\"/dashboard\">返回</a></p><form method=\"get\" action=\"/dashboard/audit\">"
        "<label>账户 <input name=\"account\" value=\"" +
        escapeHtml(filter.account) + "\"></label> <label>操作 <input name=\"action\" value=\"" +
        escapeHtml(filter.action) +
        "\"></label> <button type=\"submit\">筛选</button></form><table id=\"audit\"><tr>"
        "<th>时间</th><th>账户</th><th>操作</th><th>详情</th><th>客户端</th></tr>";
    for (const AuditEntry& e : entries)
        body += "<tr><td>" + escapeHtml(districtTime(e.at, utcOffset)) + "</td><td>" +
                escapeHtml(e.account) + "</td><td>" + escapeHtml(e.action) + "</td><td>" +
                escapeHtml(e.detail) + "</td><td>" + escapeHtml(e.client) + "</td></tr>";
    body += "</table>";
    // Entries come newest first, so the last one is the oldest shown and its id is where the next
    // page begins. The empty test protects back().
    if (more && !entries.empty())
        body += "<p><a id=\"next\" href=\"" + escapeHtml(filterLink(filter, entries.back().id)) +
                "\">更早的记录</a></p>";
    return pageStart("操作记录") + body + std::string(pageEnd);
}

std::string auditJson(const std::vector<AuditEntry>& entries, bool more) {
    std::string out = "{\"entries\":[";
    for (const AuditEntry& e : entries) {
        // The text ends in '[' only before the first entry; after that it ends in '}', so a comma
        // is due.
        if (out.back() != '[') out += ',';
        out += "{\"id\":" + std::to_string(e.id);
        // The text fields share one loop through pointers, which avoids copying each string into
        // the list. The id is written apart because it is a number and takes no quotes.
        for (const auto& [key, value] :
             {std::pair{"at", &e.at}, std::pair{"account", &e.account},
              std::pair{"action", &e.action}, std::pair{"detail", &e.detail},
              std::pair{"client", &e.client}}) {
            out += ",\"" + std::string(key) + "\":";
            appendJsonString(out, *value);
        }
        out += '}';
    }
    out += "],\"more\":";
    out += more ? "true" : "false";
    // `before` appears only when there is an older page, so a client can pass it back as it
    // stands.
    if (more && !entries.empty()) out += ",\"before\":" + std::to_string(entries.back().id);
    return out + "}";
}

}  // namespace netcheck::collector
