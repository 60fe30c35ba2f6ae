// Rendering one school's own page.
#include "dashboard/school_page.h"

#include <algorithm>

#include "dashboard/html.h"
#include "dashboard/pages.h"
#include "dashboard/roster_pages.h"
#include "rules/district_time.h"

namespace netcheck::collector {
namespace {

std::string number(long long n) {
    return std::to_string(n);
}

std::string flagSpans(const std::vector<std::string_view>& flags) {
    std::string html;
    for (const std::string_view flag : flags)
        html += "<span class=\"flag\">" + escapeHtml(flag) + "</span>";
    return html;
}

// A grid of the flags (rows) across the charted reports (columns, oldest on the left): a mark
// where a report raised the flag, each column's tooltip its time.
std::string flagChart(const SchoolHistory& school, int utcOffset) {
    // In SVG units: a label column, then 10 across per report and 18 down per flag. With the full
    // 60 reports the width is 200 + 600 + 10 = 810.
    constexpr int labelWidth = 200, cell = 10, rowHeight = 18;
    // Reports are newest first, so the first n are the latest ones. With no reports only the
    // labels are drawn.
    const std::size_t n = std::min(school.reports.size(), chartedReports);
    const auto width = static_cast<long long>(labelWidth + n * cell + 10);
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" "
        "aria-label=\"各报告的问题\" width=\"" +
        number(width) + "\" height=\"" +
        number(static_cast<long long>(flagNames.size()) * rowHeight) + "\">";
    for (std::size_t f = 0; f < flagNames.size(); ++f) {
        const auto y = static_cast<long long>(f) * rowHeight;
        // An SVG text's y is its baseline: 13 down sets the label level with the marks, which run
        // from 3 to 15 in the row.
        svg += "<text x=\"0\" y=\"" + number(y + 13) + "\">" + escapeHtml(flagNames[f]) + "</text>";
    }
    for (std::size_t k = 0; k < n; ++k) {
        // With n = 60, column 0 takes report 59 and column 59 takes report 0. The subtraction
        // cannot wrap, as k stays below n.
        const std::size_t i = n - 1 - k;  // the oldest charted first
        const auto x = static_cast<long long>(labelWidth + k * cell);
        svg += "<g class=\"report\"><title>" +
               escapeHtml(districtTime(school.reports[i].receivedAt, utcOffset)) + "</title>";
        for (std::size_t f = 0; f < flagNames.size(); ++f) {
            // Diagnoses are found by the report's index, so the two lists must keep the same order
            // and length.
            const auto& flags = school.diagnoses[i].flags;
            const bool raised = std::find(flags.begin(), flags.end(), flagNames[f]) != flags.end();
            // A flag not raised still gets a grey mark, so each report has a full column to point
            // at. The mark is 2 narrower than the cell, which leaves a gap between columns.
            svg += "<rect x=\"" + number(x) + "\" y=\"" +
                   number(static_cast<long long>(f) * rowHeight + 3) + "\" width=\"" +
                   number(cell - 2) + "\" height=\"12\" fill=\"" +
                   (raised ? "#d9534f" : "#e8e8e8") + "\"/>";
        }
        svg += "</g>";
    }
    return svg + "</svg>";
}

}  // namespace

// Gives an entry for every round, even one without reports. Each result points into rounds, which
// must outlive it unchanged, and rounds must run from oldest to newest, as each is compared with
// the one before it in the list.
std::vector<SchoolRound> schoolRounds(const SchoolHistory& school,
                                      const std::vector<Round>& rounds) {
    std::vector<SchoolRound> out;
    for (const Round& round : rounds) {
        SchoolRound r{&round, {}, std::nullopt};
        for (std::size_t i = 0; i < school.reports.size(); ++i) {
            const std::string& at = school.reports[i].receivedAt;
            if (!timeliness(round, at)) continue;
            // The status takes in every report of the round, not just the latest, so the loop goes
            // on after latest is set.
            r.entry.status = withReport(r.entry.status, round, at);
            if (!r.latest) r.latest = i;  // newest first: the first in the round is its latest
        }
        // Flags come from the latest report alone: one raised earlier in the round and gone by its
        // last report does not count.
        if (r.latest) r.entry.flags = school.diagnoses[*r.latest].flags;
        // Looks back one round only: a school that reported in the first round and not in the
        // second has nothing to compare with in the third. The test is on latest, not on the
        // flags, so a previous report without flags still counts as a report.
        if (!out.empty() && out.back().latest) r.entry.before = out.back().entry.flags;
        out.push_back(std::move(r));
    }
    return out;
}

// The rounds must come from schoolRounds on this same school, since their latest is an index into
// its reports.
std::string schoolPage(const SchoolHistory& school, const std::vector<SchoolRound>& rounds,
                       long long page, int utcOffset) {
    std::string html = pageStart(school.name);
    html +=
        "<p><a href=\"/dashboard\">返回总览</a> · <a href=\"/dashboard/schools\">各校上报情况</a> "
        "· "
        "<a id=\"export\" href=\"" +
        escapeHtml("/dashboard/export.csv?" + school.query + "&round=all") +
        "\">导出本校报告</a></p>";
    html += "<p id=\"school\">";
    if (!school.id.empty()) html += "学校编号 " + escapeHtml(school.id) + " · ";
    if (!school.area.empty()) html += "片区 " + escapeHtml(school.area) + " · ";
    html += "上报名称：";
    // Shortened first and escaped after, so the cut cannot fall inside an escaped character.
    for (std::size_t i = 0; i < school.names.size(); ++i)
        html += (i > 0 ? "、" : "") + escapeHtml(shortened(school.names[i], shownChars));
    html += "</p>";
    if (!rounds.empty()) {
        html +=
            "<h2>各轮次</h2><table id=\"rounds\"><tr><th>轮次</th><th>状态</th>"
            "<th>本轮最近报告</th><th>问题</th><th>变化</th></tr>";
        for (auto r = rounds.rbegin(); r != rounds.rend(); ++r) {  // the latest round first
            const RoundEntry& e = r->entry;
            html += "<tr class=\"" + std::string(statusKey(e.status)) + "\"><td>" +
                    escapeHtml(r->round->name) + "</td><td class=\"status\">" +
                    std::string(statusLabel(e.status)) + "</td><td class=\"time\">";
            // A round without a report keeps its row, with the time cell left empty so the columns
            // still line up.
            if (r->latest) {
                const ReportRow& latest = school.reports[*r->latest];
                html += "<a href=\"/dashboard/report?id=" + number(latest.id) + "\">" +
                        escapeHtml(districtTime(latest.receivedAt, utcOffset)) + "</a>";
            }
            html += "</td><td class=\"flags\">" + flagSpans(e.flags) +
                    "</td><td class=\"changes\">" + changesText(e);
            html += "</td></tr>";
        }
        html += "</table>";
    }
    html +=
        "<h2>各报告的问题</h2><div id=\"flag-history\" class=\"wide\">" + flagChart(school, utcOffset) +
        "</div>";
    html +=
        "<h2>报告</h2><table id=\"reports\"><tr><th>时间</th><th>上报名称</th><th>问题</th></tr>";
    const auto total = static_cast<long long>(school.reports.size());
    // Page 1 shows reports 0 to 49 and page 2 starts at 50; of 120 reports, page 3 shows the last
    // 20 and page 4 none. The page must be at least 1, or the index would start below zero.
    for (long long i = (page - 1) * historyPerPage; i < total && i < page * historyPerPage; ++i) {
        const ReportRow& r = school.reports[static_cast<std::size_t>(i)];
        html += "<tr><td class=\"time\"><a href=\"/dashboard/report?id=" + number(r.id) + "\">" +
                escapeHtml(districtTime(r.receivedAt, utcOffset)) + "</a></td><td>" +
                escapeHtml(shortened(r.report.fields[ReportField::school], shownChars)) +
                "</td><td class=\"flags\">" +
                flagSpans(school.diagnoses[static_cast<std::size_t>(i)].flags) + "</td></tr>";
    }
    // pageLinks expects addresses ready for an attribute, so the escaping is done here.
    html += "</table>" + pageLinks(page, total, historyPerPage, "份报告", [&](long long p) {
                return escapeHtml("/dashboard/school?" + school.query + "&page=" + number(p));
            });
    return html + std::string(pageEnd);
}

}  // namespace netcheck::collector
