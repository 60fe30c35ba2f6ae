// Rendering the dashboard.
#include "dashboard/pages.h"

#include <algorithm>
#include <cstdio>

#include "dashboard/roster_pages.h"
#include "rules/district_time.h"
#include "rules/record.h"
#include "text/join.h"
#include "text/json_writer.h"

namespace netcheck::collector {
namespace {

// One layout from a phone to a desk: the page never scrolls sideways (a wide table scrolls
// inside itself, the school's name held in view), text is at least 14 px, and every link,
// button and field is at least 40 px high to tap. A school's name breaks only on a phone.
constexpr std::string_view style =
    "html{-webkit-text-size-adjust:100%}"
    "body{font:16px/1.5 sans-serif;margin:1em 2em;color:#222}"
    "h1{font-size:1.6em;margin:.4em 0}h2{font-size:1.25em;margin:1.2em 0 .4em}"
    "a,button{display:inline-flex;align-items:center;min-height:40px}"
    "button,input,select{min-height:40px;font-size:16px;box-sizing:border-box}"
    "form{display:flex;flex-wrap:wrap;gap:.5em 1em;align-items:center;margin:.5em 0}"
    "table{display:block;max-width:100%;overflow-x:auto;border-collapse:collapse}"
    "td,th{border:1px solid #ccc;padding:0 8px;text-align:left;vertical-align:middle;"
    "overflow-wrap:anywhere}"
    "th,td.time,td.status,td.area,td.id,.school{white-space:nowrap;overflow-wrap:normal}"
    "td.school,th.school{position:sticky;left:0;background:#fff;z-index:1}"
    "ul.names{list-style:none;margin:0;padding:0}ul.names li{white-space:nowrap}.wide{max-width:100%;overflow-x:auto}"
    "pre{background:#f6f6f6;padding:1em;overflow:auto}"
    ".flag{display:inline-block;background:#fde2e1;color:#8a1c14;border-radius:3px;"
    "padding:0 4px;margin:1px 2px;white-space:nowrap}"
    ".chart{max-width:720px}svg{display:block}svg text{font-size:14px}"
    "svg a:hover rect{fill:#1f5fb4}"
    "@media (max-width:700px){body{margin:.5em}"
    "td{min-width:7em}td.school{white-space:normal;min-width:6em;max-width:45vw}}";

// The labels of the report record's fields on the detail page.
constexpr std::array<std::string_view, reportKeys.size()> fieldNames = {
    "学校名称", "本机出网地址", "公网 IP",  "DNS 服务器",
    "网卡信息", "路由表",       "出网网卡", "域名解析拨测"};

}  // namespace

// Takes the title as plain text and escapes it for both places it appears. The body is left open:
// a caller must add pageEnd last, as page() and schoolsPageEnd do.
std::string pageStart(std::string_view title) {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><meta "
           "name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
           escapeHtml(title) + "</title><style>" + std::string(style) +
           "</style></head><body><h1>" + escapeHtml(title) + "</h1>";
}

namespace {

// Puts the body in as it stands, so a caller must hand over finished HTML with the texts from
// reports already escaped.
std::string page(std::string_view title, const std::string& body) {
    return pageStart(title) + body + std::string(pageEnd);
}

std::string number(long long n) {
    return std::to_string(n);
}

// The overview shows the start of each field; the detail page shows it whole.
constexpr std::size_t overviewChars = shownChars;

}  // namespace

// The first `limit` characters of UTF-8 text.
std::string_view leading(std::string_view text, std::size_t limit) {
    // Counts the bytes that start a character and cuts just before the one that would exceed the
    // limit, so a character of several bytes stays whole. For “学校A” and a limit of 2, characters
    // start at bytes 0, 3 and 6; at 6 the count is already 2, and the first 6 bytes are returned.
    // The result is a view into the text given, which must outlive it.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In UTF-8 a byte of the form 10xxxxxx continues the character before it, so it is not
        // counted.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters++ == limit) return text.substr(0, i);
    }
    return text;
}

// The same, and "…" when there was more.
std::string shortened(std::string_view text, std::size_t limit) {
    // The head is a prefix of the text, so fewer bytes mean that something was cut. A text of
    // exactly the limit gets no “…”, and a cut one comes out one character longer than the limit.
    const std::string_view head = leading(text, limit);
    return head.size() < text.size() ? std::string(head) + "…" : std::string(text);
}

// Builds the page from top to bottom out of figures already counted. roundSelector and
// roundSection go in unescaped, so they must be finished HTML, while the round's name, the filter
// text and the report fields are escaped here.
std::string overviewPage(const Overview& o) {
    const std::string offset = offsetText(o.utcOffset);
    std::string body =
        "<form method=\"post\" action=\"/dashboard/logout\"><button type=\"submit\">退出登录"
        "</button></form><p>" +
        (o.round.empty() ? std::string("报告总数") : "本轮（" + escapeHtml(o.round) + "）报告数") +
        "：<strong id=\"total\">" + number(o.total) + "</strong> · <a id=\"school-view\" href=\"" +
        escapeHtml(withQuery("/dashboard/schools", o.roundLink)) + "\">按学校查看</a></p>" +
        o.roundSelector;
    // A round's section stands in for both the completion and the flag chart. Without one, the
    // completion depends on there being a roster, and the flag chart is drawn either way.
    if (!o.roundSection.empty()) {
        body += o.roundSection;
    } else {
        if (o.roster) body += completionSection(*o.roster, o.roundLink);
        body += "<h2>问题学校</h2><p>按各校最新一份报告：</p><div id=\"flag-chart\" class=\"chart\">" +
                barChart(o.perFlag, "各问题的学校数",
                         withQuery("/dashboard/schools", o.roundLink + "&flag=")) +
                "</div>";
    }
    // The probe's labels are counted as reports arrive, for all of them: a round's view says so.
    body += "<h2>运营商</h2><p>学校出口：按各校" + std::string(o.round.empty() ? "" : "本轮") +
            "最新一份报告的公网 IP 在运营商地址表中的归属，计学校数。</p><div id=\"exit-chart\" "
            "class=\"chart\">" +
            barChart(o.perExit, "各出口运营商的学校数") +
            "</div><p>域名解析拨测：按" + (o.round.empty() ? "" : "全部") +
            "报告中拨测结果的运营商标签，计报告数；一份报告可有几个标签，拨测未得到结果的计为"
            "“无结果”。</p><div id=\"carrier-chart\" class=\"chart\">" +
            barChart(o.perCarrier, "各解析拨测标签的报告数") + "</div>";
    body += "<h2>每日报告数 (UTC" + offset + ")</h2><div id=\"day-chart\" class=\"chart\">" +
            dayChart(o.perDay, o.firstDay, "每日报告数") + "</div>";
    body += "<h2>最新报告</h2>";
    // The export link repeats an exact match, but the filter form below has no such field: a new
    // search from the form goes without it.
    const std::string exact = o.school.exact ? "&exact=1" : "";
    // An empty round beside a non-empty roundLink means that all reports were chosen, and the
    // hidden field then says “all” so the choice survives filtering. With no roundLink there is no
    // round to keep and the field is left out.
    body +=
        "<form method=\"get\" action=\"/dashboard\"><label>学校 <input name=\"school\" value=\"" +
        escapeHtml(o.school.text) + "\"></label> " +
        (o.roundLink.empty() ? std::string()
                             : "<input type=\"hidden\" name=\"round\" value=\"" +
                                   escapeHtml(o.round.empty() ? "all" : o.round) + "\"> ") +
        "<button type=\"submit\">筛选</button> <a href=\"/dashboard/export.csv?school=" +
        escapeHtml(encodeQueryValue(o.school.text) + exact + o.roundLink) +
        "\">导出 CSV</a></form>";
    body +=
        "<table id=\"latest\"><tr><th>时间</th><th class=\"school\">学校</th><th>公网 "
        "IP</th><th>出网网卡</th><th>域名解析拨测</th></tr>";
    for (const ReportRow& r : o.latest) {
        const Record& f = r.report.fields;
        // Shorten first, then escape: the other way round, the cut could fall inside an entity,
        // and the entity's letters would count towards the limit.
        const auto cell = [](std::string_view text) {
            return escapeHtml(shortened(text, overviewChars));
        };
        body += "<tr><td><a href=\"/dashboard/report?id=" + number(r.id) + "\">" +
                escapeHtml(districtTime(r.receivedAt, o.utcOffset)) +
                "</a></td><td class=\"school\">" + cell(f[ReportField::school]) + "</td><td>" +
                cell(f[ReportField::publicIP]) + "</td><td>" + cell(f[ReportField::outboundIF]) +
                "</td><td>" + cell(f[ReportField::c4Result]) + "</td></tr>";
    }
    return page("网络环境自检报告", body + "</table>");
}

// The map gives the carriers in the order of their names and the stable sort keeps that order
// among equal counts. For an unknown carrier with 2, A with 5 and B with 2, the result is A 5, 未知
// 2, B 2.
std::vector<Count> exitCarrierCounts(const std::map<std::string, long long>& schools) {
    std::vector<Count> counts;
    for (const auto& [carrier, n] : schools) counts.push_back({carrier.empty() ? "未知" : carrier, n});
    std::stable_sort(counts.begin(), counts.end(),
                     [](const Count& a, const Count& b) { return a.count > b.count; });
    return counts;
}

std::string reportPage(const ReportRow& row, const Diagnosis& d, int utcOffset) {
    std::string body = "<p><a href=\"/dashboard\">返回</a></p><table id=\"report\">";
    body += "<tr><th>接收时间</th><td>" + escapeHtml(districtTime(row.receivedAt, utcOffset)) +
            "</td></tr>";
    body += "<tr><th>来源地址</th><td>" + escapeHtml(row.report.client) + "</td></tr>";
    body += "<tr><th>出口运营商</th><td id=\"exit-carrier\">" +
            escapeHtml(d.exitCarrier.empty() ? "未知" : d.exitCarrier) + "</td></tr>";
    body += "<tr><th>解析拨测标签</th><td id=\"probe-labels\">" + escapeHtml(row.report.carriers) +
            "</td></tr>";
    body += "<tr><th>问题</th><td class=\"flags\">";
    for (std::string_view flag : d.flags)
        body += "<span class=\"flag\">" + escapeHtml(flag) + "</span>";
    body += (d.flags.empty() ? "无" : "") + std::string("</td></tr>");
    // One index runs over the labels and the record's fields together, so fieldNames must keep the
    // order of ReportField; a label moved on its own would head another field's value.
    for (std::size_t i = 0; i < fieldNames.size(); ++i) {
        if (i == ReportField::routes) continue;  // shown below, as it was printed
        body += "<tr><th>" + std::string(fieldNames[i]) + "</th><td>" +
                escapeHtml(row.report.fields[i]) + "</td></tr>";
    }
    // A pre element keeps the line breaks and columns of the routing table, which a table cell
    // would run together.
    body += "</table><h2>路由表</h2><pre>" + escapeHtml(row.report.fields[ReportField::routes]) +
            "</pre>";
    return page("报告 #" + number(row.id), body);
}

namespace {

// A link to the school view that keeps the filters, in an order and at a page.
std::string schoolsLink(const SchoolQuery& q, bool oldestFirst, long long page) {
    // Builds the address with plain ampersands and encoded values, then escapes the whole once for
    // an href; callers insert it as it is, since a second escape would spoil the ampersands.
    // Defaults are left out: for the name “A”, no flag, newest first, nothing kept and page 2, the
    // query is school=A&page=2.
    std::string query = "/dashboard/schools?school=" + encodeQueryValue(q.school);
    for (const auto& [name, value] : q.kept) query += "&" + name + "=" + encodeQueryValue(value);
    // An index equal to flagNames.size() stands for any flag and is past the end of the array, so
    // the check must come before the lookup.
    if (q.flag < flagNames.size()) query += "&flag=" + encodeQueryValue(flagNames[q.flag]);
    if (oldestFirst) query += "&order=oldest";
    if (page > 1) query += "&page=" + number(page);
    return escapeHtml(query);
}

}  // namespace

// Leaves the table open after its heading row. Call this first, then schoolsPageRow for each
// school, then schoolsPageEnd, which closes the table and the page.
std::string schoolsPageStart(const SchoolQuery& q) {
    // A new order starts again at the first page.
    const auto link = [&](bool oldestFirst) { return schoolsLink(q, oldestFirst, 1); };
    std::string body = pageStart("各校诊断");
    body += "<p><a href=\"/dashboard\">返回总览</a></p>";
    body +=
        "<form method=\"get\" action=\"/dashboard/schools\"><label>学校 <input name=\"school\" "
        "value=\"" +
        escapeHtml(q.school) +
        "\"></label> <label>问题 <select name=\"flag\"><option value=\"\">全部"
        "</option>";
    // With no flag chosen the index matches no name, nothing is marked selected and a browser
    // shows the first option, 全部. These options have no value attribute, so the form sends their
    // text, the flag's name.
    for (std::size_t i = 0; i < flagNames.size(); ++i)
        body += "<option" + std::string(i == q.flag ? " selected" : "") + ">" +
                escapeHtml(flagNames[i]) + "</option>";
    body += "</select></label>";
    // Hidden fields carry the order and the kept filters through a new search. The page is not
    // among them, so a search starts again at the first page.
    if (q.oldestFirst) body += "<input type=\"hidden\" name=\"order\" value=\"oldest\">";
    for (const auto& [name, value] : q.kept)
        body += "<input type=\"hidden\" name=\"" + escapeHtml(name) + "\" value=\"" +
                escapeHtml(value) + "\">";
    body += " <button type=\"submit\">筛选</button></form>";
    // The arrow shows the order in force, while the link leads to the opposite one.
    body +=
        "<table id=\"schools\"><tr><th class=\"school\">学校</th><th>报告数</th><th>首次报告</th><th><a "
        "id=\"order\" href=\"" +
        link(!q.oldestFirst) + "\">最近报告 " + (q.oldestFirst ? "↑" : "↓") +
        "</a></th><th>公网 "
        "IP</th><th>来源地址</th><th>出口运营商</th><th>出网网卡</th><th>解析结果</th><th>DNS "
        "服务器</th><th>问题</th></tr>";
    return body;
}

// Makes one whole row of eleven cells in the order of the headings in schoolsPageStart; change the
// two together.
std::string schoolsPageRow(const SchoolRow& row, const Diagnosis& d, int utcOffset) {
    const Record& f = row.latest.report.fields;
    const auto cell = [](std::string_view text) {
        return "<td>" + escapeHtml(shortened(text, overviewChars)) + "</td>";
    };
    const auto time = [&](std::string_view utc) {
        return "<td class=\"time\">" + escapeHtml(districtTime(utc, utcOffset)) + "</td>";
    };
    // The school's own page, by its exact name; a name too long to be one, and to repeat in
    // every link, leads to the reports whose names hold the part that is shown.
    const std::string_view shown = leading(f[ReportField::school], overviewChars);
    const std::string reports =
        shown.size() == f[ReportField::school].size()
            ? "/dashboard/school?name=" + encodeQueryValue(f[ReportField::school])
            : "/dashboard?school=" + encodeQueryValue(shown);
    std::string html = "<tr><td class=\"school\"><a href=\"" + escapeHtml(reports) + "\">" +
                       escapeHtml(shortened(f[ReportField::school], overviewChars)) +
                       "</a></td><td class=\"reports\">" + number(row.reports) + "</td>" +
                       time(row.firstAt) + time(row.latest.receivedAt) +
                       cell(f[ReportField::publicIP]) + cell(row.latest.report.client) +
                       cell(d.exitCarrier) + cell(f[ReportField::outboundIF]) +
                       cell(join(d.probeLabels, ", ")) + cell(f[ReportField::configuredDNS]) +
                       "<td class=\"flags\">";
    for (std::string_view flag : d.flags)
        html += "<span class=\"flag\">" + escapeHtml(flag) + "</span>";
    return html + "</td></tr>";
}

std::string schoolsPageEnd(const SchoolQuery& q, long long total) {
    // Rounds up, so a last page that is part full counts: with 200 a page, 401 schools give (401 +
    // 199) / 200 = 3. No schools give 0, which max raises to 1.
    const long long pages = std::max(1LL, (total + schoolsPerPage - 1) / schoolsPerPage);
    std::string html = "</table><p id=\"shown\">共 " + number(total) + " 所学校";
    if (pages > 1) html += "，第 " + number(q.page) + " / " + number(pages) + " 页";
    html += "</p>";
    // A page past the end still gets a way back: on page 9 of 3 the previous link leads to min(8,
    // 3) = 3, and there is no next link.
    if (q.page > 1 || q.page < pages) {
        html += "<p>";
        if (q.page > 1)
            html += "<a id=\"previous\" href=\"" +
                    schoolsLink(q, q.oldestFirst, std::min(q.page - 1, pages)) + "\">上一页</a> ";
        if (q.page < pages)
            html += "<a id=\"next\" href=\"" + schoolsLink(q, q.oldestFirst, q.page + 1) +
                    "\">下一页</a>";
        html += "</p>";
    }
    return html + std::string(pageEnd);
}

// An empty string marks an object without members, so the first key opens the brace and later ones
// put a comma before themselves. A text a = b and then a number n = 3 leave {"a":"b","n":3 for the
// caller to close. An object that got no member lacks its opening brace too, which its user must
// handle.
void JsonObject::key(std::string_view name) {
    json += json.empty() ? '{' : ',';
    appendJsonString(json, name);
    json += ':';
}

void JsonObject::text(std::string_view name, std::string_view value) {
    key(name);
    appendJsonString(json, value);
}

void JsonObject::number(std::string_view name, long long value) {
    key(name);
    json += std::to_string(value);
}

// The value goes in unquoted and unchecked, so it must be complete JSON, such as a list from
// jsonList, true or null.
void JsonObject::raw(std::string_view name, std::string_view value) {
    key(name);
    json += value;
}

std::string jsonList(const std::vector<std::string_view>& items) {
    std::string json = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) json += ',';
        appendJsonString(json, items[i]);
    }
    return json + ']';
}

// Adds to an object the caller has begun and leaves it open, so schoolJson and the roster's JSON
// can put their own members in front. The fields go out whole, not shortened as in the tables.
void latestMembers(JsonObject& o, const SchoolRow& row, const Diagnosis& d, int utcOffset) {
    const Record& f = row.latest.report.fields;
    o.number("reports", row.reports);
    o.text("first_report", districtTime(row.firstAt, utcOffset, false));
    o.text("last_report", districtTime(row.latest.receivedAt, utcOffset, false));
    o.number("latest_report_id", row.latest.id);
    o.text("public_ip", f[ReportField::publicIP]);
    o.text("client_address", row.latest.report.client);
    o.text("exit_carrier", d.exitCarrier);
    o.text("local_ip", f[ReportField::localIP]);
    o.text("outbound_if", f[ReportField::outboundIF]);
    o.text("configured_dns", f[ReportField::configuredDNS]);
    o.text("c4_result", f[ReportField::c4Result]);
    o.raw("probe_labels",
          jsonList(std::vector<std::string_view>(d.probeLabels.begin(), d.probeLabels.end())));
    o.raw("flags", jsonList(d.flags));
}

// The name is written first, so the object has its opening brace, and the closing one added here
// makes it complete.
std::string schoolJson(const SchoolRow& row, const Diagnosis& d, int utcOffset) {
    JsonObject o;
    o.text("school", row.latest.report.fields[ReportField::school]);
    latestMembers(o, row, d, utcOffset);
    return o.json + '}';
}

std::string loginPage(bool failed, const char* notice) {
    // A notice takes precedence over the failure text, and an empty alert leaves out the
    // paragraph. The failure text does not say which of name, password or token was wrong.
    std::string alert = notice ? notice : failed ? "账户名、密码或令牌不正确。" : "";
    // Two separate forms post to the same path, so a request from this page carries either the
    // name and password or the token, not both.
    return page("网络环境自检报告",
                (alert.empty() ? "" : "<p role=\"alert\">" + escapeHtml(alert) + "</p>") +
                    "<form method=\"post\" action=\"/dashboard/login\"><label>账户 <input "
                    "name=\"name\" autocomplete=\"username\"></label> <label>密码 <input "
                    "type=\"password\" name=\"password\" autocomplete=\"current-password\">"
                    "</label> <button type=\"submit\">登录</button></form>"
                    "<form method=\"post\" action=\"/dashboard/login\"><label>或访问令牌 <input "
                    "type=\"password\" name=\"token\" autocomplete=\"off\"></label> <button "
                    "type=\"submit\">用令牌登录</button></form>");
}

}  // namespace netcheck::collector
