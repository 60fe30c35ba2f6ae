// Rendering the dashboard.
#include "pages.h"

#include <algorithm>
#include <cstdio>

#include "record.h"

namespace netcheck::collector {
namespace {

// Inserted into each page's head as it stands, without escaping.
constexpr std::string_view style =
    "body{font-family:sans-serif;margin:2em;color:#222}table{border-collapse:collapse}"
    "td,th{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}"
    "pre{background:#f6f6f6;padding:1em;overflow:auto}";

// The labels of the report record's fields on the detail page.
constexpr std::array<std::string_view, 8> fieldNames = {"学校名称",   "本机出网地址", "公网 IP",
                                                        "DNS 服务器", "网卡信息",     "路由表",
                                                        "出网网卡",   "域名解析拨测"};

// Wraps a body in a complete HTML document. The title is escaped in both places it appears, but
// the body goes in untouched, so callers must already have escaped every text in it that came from
// a report or a request.
std::string page(std::string_view title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" +
           escapeHtml(title) + "</title><style>" + std::string(style) +
           "</style></head><body><h1>" + escapeHtml(title) + "</h1>" + body + "</body></html>\n";
}

std::string number(long long n) {
    return std::to_string(n);
}

// The overview shows the start of each field; the detail page shows it whole.
constexpr std::size_t overviewChars = 200;

// The first `limit` characters of UTF-8 text, and "…" when there was more.
std::string shortened(std::string_view text, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In UTF-8 a byte of the form 10xxxxxx continues a character. Skipping those counts
        // characters instead of bytes, and makes the cut fall where a character starts, so the
        // result stays valid UTF-8 if the text was.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The count is compared before it grows. With a limit of 3, the text abcd passes a, b and
        // c at counts 0, 1 and 2, and at d the count is 3, so abc and the ellipsis are returned.
        // Text of exactly the limit leaves the loop and is returned whole.
        if (characters++ == limit) return std::string(text.substr(0, i)) + "…";
    }
    return std::string(text);
}

}  // namespace

// Goes byte by byte, which suits UTF-8: the bytes of a multibyte character are all 0x80 or above
// and cannot be mistaken for one of the five ASCII characters replaced. Text that is already
// escaped would have its ampersands escaped again.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string csvCell(std::string_view text) {
    // What a spreadsheet may take for the start of a formula, or skip before one: = + - @,
    // white space and line breaks, a byte order mark, and the full-width forms of the four.
    constexpr std::string_view risky[] = {"=",
                                          "+",
                                          "-",
                                          "@",
                                          " ",
                                          "\t",
                                          "\r",
                                          "\n",
                                          "\xEF\xBB\xBF",
                                          "\xEF\xBC\x9D",
                                          "\xEF\xBC\x8B",
                                          "\xEF\xBC\x8D",
                                          "\xEF\xBC\xA0"};
    std::string out = "\"";
    // Only the start of the text counts: =1+1 gets an apostrophe inside the opening quote, a-b
    // does not, and a negative number such as -5 does. Empty text matches no prefix and becomes a
    // pair of quotes.
    if (std::any_of(std::begin(risky), std::end(risky),
                    [&](std::string_view r) { return text.starts_with(r); }))
        out += '\'';
    for (const char c : text) {
        // A quote inside the cell is written twice, or it would end the cell early. Commas and
        // line breaks need no change, as the whole cell is quoted.
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::string encodeQueryValue(std::string_view text) {
    std::string out;
    // The bytes are taken as unsigned: where char is signed, one above 0x7F would reach the format
    // as a negative int and print eight hex digits instead of two.
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Holds the percent sign, two hex digits and the terminating zero. A space becomes
            // %20, and a three-byte Chinese character three such groups.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string barChart(const std::vector<Count>& counts) {
    constexpr int rowHeight = 28, labelWidth = 90, barWidth = 360;
    // Starts at 1, not 0, so that the division below is defined when there are no counts or all
    // are zero.
    long long most = 1;
    for (const Count& c : counts) most = std::max(most, c.count);
    // Without counts the chart keeps the height of one row instead of collapsing to zero.
    const int height = std::max<int>(1, static_cast<int>(counts.size())) * rowHeight;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"各运营商报告数\" "
        "width=\"" +
        std::to_string(labelWidth + barWidth + 60) + "\" height=\"" + std::to_string(height) +
        "\">";
    int y = 0;
    for (const Count& c : counts) {
        // Scales to the largest count, multiplying first so that the integer division loses
        // little: with counts 50 and 200, the bars are 50 * 360 / 200 = 90 and 360 wide.
        const long long width = c.count * barWidth / most;
        // A bar is at least 1 wide, so a tiny or zero count still shows. Its number stands 6 to
        // the right of the bar, in the 60 units the SVG is wider than label and bar together.
        svg += "<g class=\"bar\"><text x=\"0\" y=\"" + std::to_string(y + 19) + "\">" +
               escapeHtml(c.key) + "</text><rect x=\"" + std::to_string(labelWidth) + "\" y=\"" +
               std::to_string(y + 4) + "\" width=\"" + number(std::max(1LL, width)) +
               "\" height=\"20\" fill=\"#3b7dd8\"/><text x=\"" + number(labelWidth + width + 6) +
               "\" y=\"" + std::to_string(y + 19) + "\">" + number(c.count) + "</text></g>";
        y += rowHeight;
    }
    return svg + "</svg>";
}

std::string overviewPage(const Overview& o) {
    std::string body =
        "<form method=\"post\" action=\"/dashboard/logout\"><button type=\"submit\">退出登录"
        "</button></form><p>报告总数：<strong id=\"total\">" +
        number(o.total) + "</strong></p>";
    body += "<h2>各运营商</h2>" + barChart(o.perCarrier);
    body += "<h2>每日报告数</h2><table id=\"per-day\"><tr><th>日期 (UTC)</th><th>报告数</th></tr>";
    for (const Count& day : o.perDay)
        body += "<tr><td>" + escapeHtml(day.key) + "</td><td>" + number(day.count) + "</td></tr>";
    body += "</table><h2>最新报告</h2>";
    // The filter is a GET form, so a filtered view has an address of its own. The export link
    // repeats the filter, encoded for the URL first and then escaped for the attribute.
    body +=
        "<form method=\"get\" action=\"/dashboard\"><label>学校 <input name=\"school\" value=\"" +
        escapeHtml(o.schoolFilter) +
        "\"></label> <button type=\"submit\">筛选</button> <a "
        "href=\"/dashboard/export.csv?school=" +
        escapeHtml(encodeQueryValue(o.schoolFilter)) + "\">导出 CSV</a></form>";
    body +=
        "<table id=\"latest\"><tr><th>时间 (UTC)</th><th>学校</th><th>公网 "
        "IP</th><th>出网网卡</th><th>域名解析拨测</th></tr>";
    for (const ReportRow& r : o.latest) {
        // The indices used below follow recordKeys: 0 is school, 2 public_ip, 6 outbound_if and 7
        // c4_result. Reordering recordKeys changes what these columns show.
        const Record& f = r.report.fields;
        const auto cell = [](std::string_view text) {
            // Shortens before escaping: the other way round, the cut could fall inside an entity,
            // and entities would count as several characters.
            return escapeHtml(shortened(text, overviewChars));
        };
        body += "<tr><td><a href=\"/dashboard/report?id=" + number(r.id) + "\">" +
                escapeHtml(r.receivedAt) + "</a></td><td class=\"school\">" + cell(f[0]) +
                "</td><td>" + cell(f[2]) + "</td><td>" + cell(f[6]) + "</td><td>" + cell(f[7]) +
                "</td></tr>";
    }
    return page("网络环境自检报告", body + "</table>");
}

std::string reportPage(const ReportRow& row) {
    std::string body = "<p><a href=\"/dashboard\">返回</a></p><table>";
    body += "<tr><th>接收时间 (UTC)</th><td>" + escapeHtml(row.receivedAt) + "</td></tr>";
    body += "<tr><th>来源地址</th><td>" + escapeHtml(row.report.client) + "</td></tr>";
    body += "<tr><th>运营商</th><td>" + escapeHtml(row.report.carriers) + "</td></tr>";
    // One index serves fieldNames, recordKeys and the report's fields, so the three must keep the
    // same order and length.
    for (std::size_t i = 0; i < fieldNames.size(); ++i) {
        // The routes are left out of the table because they follow below it in a pre element,
        // which keeps their line breaks and column spacing.
        if (recordKeys[i] == "routes") continue;
        body += "<tr><th>" + std::string(fieldNames[i]) + "</th><td>" +
                escapeHtml(row.report.fields[i]) + "</td></tr>";
    }
    body += "</table><h2>路由表</h2><pre>" + escapeHtml(row.report.fields[5]) + "</pre>";
    return page("报告 #" + number(row.id), body);
}

std::string loginPage(bool failed, const char* notice) {
    // A notice takes precedence over the message for a wrong token. With neither, the alert is
    // empty and its paragraph is left out.
    std::string alert = notice ? notice : failed ? "令牌不正确。" : "";
    return page("网络环境自检报告",
                (alert.empty() ? "" : "<p role=\"alert\">" + escapeHtml(alert) + "</p>") +
                    "<form method=\"post\" action=\"/dashboard/login\"><label>访问令牌 <input "
                    "type=\"password\" "
                    "name=\"token\" autocomplete=\"off\"></label> <button "
                    "type=\"submit\">登录</button></form>");
}

std::string csvHeader() {
    std::string csv = "\xEF\xBB\xBF";  // a BOM, so spreadsheets read the Chinese text as UTF-8
    csv += "id,received_at,client_address,carriers";
    // The keys are plain ASCII words without commas or quotes, so they go in without csvCell. The
    // columns must stay in the order in which csvLine writes its cells.
    for (std::string_view key : recordKeys) {
        csv += ',';
        csv += key;
    }
    return csv + "\r\n";
}

std::string csvLine(const ReportRow& r) {
    // The id is a number of our own and stays unquoted; the other cells hold text and go through
    // csvCell.
    std::string csv = number(r.id) + "," + csvCell(r.receivedAt) + "," + csvCell(r.report.client) +
                      "," + csvCell(r.report.carriers);
    for (const std::string& field : r.report.fields) {
        csv += ',';
        csv += csvCell(field);
    }
    return csv + "\r\n";
}

}  // namespace netcheck::collector
