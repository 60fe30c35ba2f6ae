// Rendering the dashboard by the roster.
#include "dashboard/roster_pages.h"

#include <algorithm>

#include "dashboard/csv.h"
#include "dashboard/html.h"
#include "dashboard/pages.h"
#include "rules/district_time.h"
#include "text/join.h"

namespace netcheck::collector {
namespace {

// Used both for the options of the status filter and for a row's status when no round applies.
constexpr std::string_view reportedText = "已上报", missingText = "未上报";

std::string number(long long n) {
    return std::to_string(n);
}

std::string cell(std::string_view text) {
    return "<td>" + escapeHtml(shortened(text, shownChars)) + "</td>";
}

// These words are also the option values written out in rosterSchoolsPage; change both together.
// StatusFilter::any has no word of its own, and rosterLink leaves the parameter out for it.
std::string_view statusValue(StatusFilter status) {
    switch (status) {
        case StatusFilter::reported:
            return "reported";
        case StatusFilter::missing:
            return "missing";
        case StatusFilter::onTime:
            return "on_time";
        case StatusFilter::late:
            return "late";
        case StatusFilter::any:
            break;
    }
    return "";
}

std::string_view orderValue(RosterOrder order) {
    return order == RosterOrder::oldest ? "oldest" : order == RosterOrder::newest ? "newest" : "";
}

// A link to the school view by the roster with these filters, at a page.
std::string rosterLink(const RosterQuery& q, long long page, const RoundPage& round) {
    // Filters at their default are left out of the address. The round comes last because its link
    // begins with an ampersand and is already encoded. The whole is escaped once here, so callers
    // put it in an href as it is.
    const RosterFilter& f = q.filter;
    std::string query = "/dashboard/schools?school=" + encodeQueryValue(f.text);
    if (!f.area.empty()) query += "&area=" + encodeQueryValue(f.area);
    if (q.status != StatusFilter::any) query += "&status=" + std::string(statusValue(q.status));
    if (q.flag < flagNames.size()) query += "&flag=" + encodeQueryValue(flagNames[q.flag]);
    if (q.change) query += "&change=" + std::string(changeKey(*q.change));
    if (q.order != RosterOrder::roster) query += "&order=" + std::string(orderValue(q.order));
    if (page > 1) query += "&page=" + number(page);
    return escapeHtml(query + round.link());
}

std::string option(std::string_view value, std::string_view label, bool selected) {
    return "<option value=\"" + escapeHtml(value) + "\"" + (selected ? " selected" : "") + ">" +
           escapeHtml(label) + "</option>";
}

}  // namespace

// Serves both the school list and the unmatched names. The link function must return an address
// already escaped for an href, and the text in what goes in unescaped, so it must be fixed wording
// such as “所学校”.
std::string pageLinks(long long page, long long total, long long perPage, std::string_view what,
                      const std::function<std::string(long long)>& link) {
    const long long pages = std::max(1LL, (total + perPage - 1) / perPage);
    std::string html = "<p id=\"shown\">共 " + number(total) + " " + std::string(what);
    if (pages > 1) html += "，第 " + number(page) + " / " + number(pages) + " 页";
    html += "</p>";
    if (page > 1 || page < pages) {
        html += "<p>";
        // On a page past the end, min leads back to the last one that exists: page 9 of 3 links to
        // 3, not to 8.
        if (page > 1)
            html +=
                "<a id=\"previous\" href=\"" + link(std::min(page - 1, pages)) + "\">上一页</a> ";
        if (page < pages) html += "<a id=\"next\" href=\"" + link(page + 1) + "\">下一页</a>";
        html += "</p>";
    }
    return html;
}

// Returns members without the braces around them, for rosterSchoolsJson to put into an object it
// has begun. For a missing school, reported_before is null and changes is {}.
std::string roundMembers(const RoundEntry& e) {
    JsonObject changes;
    // Changes need a report in this round and an earlier one to compare it with. A flag whose
    // change has an empty key is left out.
    if (e.status != RoundStatus::missing && e.before)
        for (const std::string_view flag : flagNames)
            if (const std::string_view key = changeKey(e.change(flag)); !key.empty())
                changes.text(flag, key);
    JsonObject o;
    o.text("round_status", statusKey(e.status));
    o.raw("reported_before", e.status == RoundStatus::missing ? "null"
                             : e.before                       ? "true"
                                                              : "false");
    // An object that got no member holds an empty string, without even its opening brace, so {} is
    // written out for it.
    o.raw("changes", changes.json.empty() ? "{}" : changes.json + "}");
    // The first member wrote the opening brace, which is dropped here; the closing one was not
    // added.
    return o.json.substr(1);  // the members alone
}

// Returns HTML for one cell. Flags that persist are not listed, so an empty cell can mean a
// missing school as well as one where no flag appeared or was fixed; the status column tells them
// apart.
std::string changesText(const RoundEntry& e) {
    if (e.status == RoundStatus::missing) return "";
    if (!e.before) return std::string(changeLabel(FlagChange::noPreviousReport));
    std::string html;
    for (const std::string_view flag : flagNames) {
        const FlagChange c = e.change(flag);
        if (c == FlagChange::appeared || c == FlagChange::fixed)
            html += "<span class=\"change " + std::string(changeKey(c)) + "\">" +
                    std::string(changeLabel(c)) + "：" + escapeHtml(flag) + "</span>";
    }
    return html;
}

std::string RoundPage::link() const {
    // Begins with an ampersand, to follow a query that already has a parameter; callers with a
    // bare path go through withQuery. Without rounds it is empty and adds nothing to a link.
    return rounds.empty() ? "" : "&round=" + encodeQueryValue(selected);
}

std::string RoundPage::selector(std::string_view action) const {
    if (rounds.empty()) return "";
    // This form sends just the round, so choosing another one drops the other filters.
    std::string html = "<form class=\"round\" method=\"get\" action=\"" + escapeHtml(action) +
                       "\"><label>轮次 <select name=\"round\">";
    for (const std::string& name : rounds) html += option(name, name, name == selected);
    return html + option("all", "全部报告", selected == "all") +
           "</select></label> <button type=\"submit\">查看</button></form>";
}

// The rows are shown in the order given; q serves to fill in the form and the links, not to filter
// here. A row names its school by an index into roster.schools and must have a non-null entry, as
// both are used unchecked. The total counts the schools on all pages, not those in rows.
std::string rosterSchoolsPage(const RosterQuery& q, const Roster& roster,
                              std::optional<long long> unmatched,
                              const std::vector<RosterRow>& rows, long long total, int utcOffset,
                              const RoundPage& round) {
    const RosterFilter& f = q.filter;
    const bool byRound = round.byRound;
    std::string html = pageStart("各校上报情况");
    // Without a value for unmatched the link is left out, while a count of 0 still shows it.
    html += "<p><a href=\"" + escapeHtml(withQuery("/dashboard", round.link())) +
            "\">返回总览</a> · " +
            (!unmatched ? std::string()
                        : "<a href=\"/dashboard/unmatched\">未对应名册的名称 " + number(*unmatched) +
                              "</a> · ") +
            "<a href=\"" + escapeHtml(withQuery("/dashboard/missing.csv", round.link())) +
            "\">导出未上报学校</a></p>";
    html += round.selector("/dashboard/schools");
    html +=
        "<form method=\"get\" action=\"/dashboard/schools\"><label>学校 <input name=\"school\" "
        "value=\"" +
        escapeHtml(f.text) + "\"></label> <label>片区 <select name=\"area\">" +
        option("", "全部", f.area.empty());
    for (const std::string& area : rosterAreas(roster))
        html += option(area, area, area == f.area);
    html += "</select></label> <label>状态 <select name=\"status\">" +
            option("", "全部", q.status == StatusFilter::any) +
            option("missing", missingText, q.status == StatusFilter::missing) +
            option("reported", reportedText, q.status == StatusFilter::reported);
    if (byRound)
        html += option("on_time", onTimeStatusLabel, q.status == StatusFilter::onTime) +
                option("late", lateStatusLabel, q.status == StatusFilter::late);
    html += "</select></label> <label>问题 <select name=\"flag\">" +
            option("", "全部", q.flag == flagNames.size());
    for (std::size_t i = 0; i < flagNames.size(); ++i)
        html += option(flagNames[i], flagNames[i], i == q.flag);
    html += "</select></label> ";
    if (byRound) {
        html += "<label>变化 <select name=\"change\">" + option("", "全部", !q.change);
        // These are the changes offered as filters; noPreviousReport is not among them, though
        // changesText shows it.
        for (const FlagChange c : {FlagChange::appeared, FlagChange::fixed, FlagChange::persisting})
            html += option(changeKey(c), changeLabel(c), q.change == c);
        html += "</select></label> ";
    }
    // The round and the order travel through the filter form in hidden fields. The page is not
    // sent, so filtering starts again at the first.
    if (!round.rounds.empty())
        html +=
            "<input type=\"hidden\" name=\"round\" value=\"" + escapeHtml(round.selected) + "\"> ";
    if (q.order != RosterOrder::roster)
        html += "<input type=\"hidden\" name=\"order\" value=\"" +
                std::string(orderValue(q.order)) + "\"> ";
    html += "<button type=\"submit\">筛选</button></form>";
    // The latest report's heading orders by it, newest first, then the other way; a new order
    // starts again at the first page.
    RosterQuery reordered = q;
    // From the roster's order the first click gives newest first, and later clicks go back and
    // forth between newest and oldest, so the heading does not lead back to the roster's order.
    reordered.order = q.order == RosterOrder::newest ? RosterOrder::oldest : RosterOrder::newest;
    // The column 变化 follows byRound here, while a row's cell for it follows inRound. The caller
    // must set inRound on the rows exactly when byRound is set, or the cells no longer line up
    // with the headings.
    html += "<table id=\"schools\"><tr><th class=\"school\">学校</th><th>学校编号</th><th>片区</th>"
            "<th>状态</th>" +
            std::string(byRound ? "<th>变化</th>" : "") +
            "<th>报告数</th><th><a id=\"order\" href=\"" + rosterLink(reordered, 1, round) +
            "\">最近报告" +
            (q.order == RosterOrder::newest   ? " ↓"
             : q.order == RosterOrder::oldest ? " ↑"
                                              : "") +
            "</a></th><th>上报名称</th><th>公网 IP</th><th>出口运营商</th>"
            "<th>解析结果</th><th>问题</th></tr>";
    for (const RosterRow& row : rows) {
        const RosterSchool& s = roster.schools[row.school];
        const RosterEntry& e = *row.entry;
        const RoundEntry* inRound = row.inRound;
        // In a round the status is the school's standing in that round; otherwise it is whether
        // the school has reported. The string kind makes the same choice, as a key for the row's
        // class.
        const std::string status = inRound ? std::string(statusLabel(inRound->status))
                                           : std::string(e.reported() ? reportedText : missingText);
        const std::string kind = inRound        ? std::string(statusKey(inRound->status))
                                 : e.reported() ? "reported"
                                                : "missing";
        html += "<tr class=\"" + kind + "\"><td class=\"school\"><a href=\"" +
                escapeHtml("/dashboard/school?id=" + encodeQueryValue(s.id)) + "\">" +
                escapeHtml(s.name) + "</a></td><td class=\"id\">" + escapeHtml(s.id) + "</td>" +
                "<td class=\"area\">" + escapeHtml(s.area) + "</td><td class=\"status\">" + status +
                "</td>" +
                (inRound ? "<td class=\"changes\">" + changesText(*inRound) + "</td>" : "");
        // A school without reports gets a 0 and six empty cells, the same seven columns that a
        // reported one fills below. Moving on here also keeps e.latest from being read when there
        // is no report.
        if (!e.reported()) {
            html +=
                "<td "
                "class=\"reports\">0</td><td></td><td></td><td></td><td></td><td></td><td></td></"
                "tr>";
            continue;
        }
        const Diagnosis& d = row.diagnosis;
        const ReportRow& latest = e.latest->latest;
        std::string names;
        // A school can have reported under several names, and each links to its own reports: a
        // whole name by exact match, a cut one by the part shown, which keeps the link short.
        for (const std::string& name : e.reportedAs) {
            const std::string_view shown = leading(name, shownChars);
            const std::string link = shown.size() == name.size()
                                         ? "/dashboard?exact=1&school=" + encodeQueryValue(name)
                                         : "/dashboard?school=" + encodeQueryValue(shown);
            names += "<li><a href=\"" + escapeHtml(link) + "\">" +
                     escapeHtml(shortened(name, shownChars)) + "</a></li>";
        }
        // The count covers the school's reports under all its names, while the time, address,
        // carrier and flags are those of its latest report.
        html += "<td class=\"reports\">" + number(e.reports) + "</td><td class=\"time\">" +
                escapeHtml(districtTime(latest.receivedAt, utcOffset)) +
                "</td><td><ul class=\"names\">" + names + "</ul></td>" + cell(latest.report.fields[ReportField::publicIP]) + cell(d.exitCarrier) +
                cell(join(d.probeLabels, ", ")) + "<td class=\"flags\">";
        for (std::string_view flag : d.flags)
            html += "<span class=\"flag\">" + escapeHtml(flag) + "</span>";
        html += "</td></tr>";
    }
    html += "</table>" + pageLinks(q.page, total, schoolsPerPage, "所学校",
                                   [&](long long page) { return rosterLink(q, page, round); });
    return html + std::string(pageEnd);
}

std::string rosterSchoolsJson(const RosterQuery& q, const Roster& roster,
                              const std::vector<RosterRow>& rows, long long total, int utcOffset,
                              const RoundPage& round) {
    std::string json = "{\"schools\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RosterSchool& s = roster.schools[rows[i].school];
        const RosterEntry& e = *rows[i].entry;
        JsonObject o;
        o.text("school_id", s.id);
        o.text("school", s.name);
        o.text("area", s.area);
        // This status tells whether the school has reported, also when the view is by round; its
        // standing in the round comes separately as round_status.
        o.text("status", e.reported() ? "reported" : "missing");
        if (round.byRound && rows[i].inRound) o.json += "," + roundMembers(*rows[i].inRound);
        o.raw("reported_as",
              jsonList(std::vector<std::string_view>(e.reportedAs.begin(), e.reportedAs.end())));
        if (e.reported()) {
            // latestMembers takes its counts from a SchoolRow, so a copy is given the school's
            // totals and the entry stays unchanged. With 3 reports under one name and 2 under
            // another, the member reports is 5.
            SchoolRow all = *e.latest;  // the counts under every name
            all.reports = e.reports;
            all.firstAt = e.firstAt;
            latestMembers(o, all, rows[i].diagnosis, utcOffset);
        } else {
            // There is no latest report to take members from, so the object ends with a zero count
            // and an empty list of flags; a reader must not expect the other keys.
            o.number("reports", 0);
            o.raw("flags", "[]");
        }
        json += (i > 0 ? "," : "") + o.json + '}';
    }
    return json + "],\"page\":" + number(q.page) + ",\"per_page\":" + number(schoolsPerPage) +
           ",\"total\":" + number(total) + "}";
}

std::string unmatchedPage(const Roster& roster, const std::vector<UnmatchedRow>& rows,
                          long long page, long long total, int utcOffset) {
    std::string html = pageStart("未对应名册的学校名称");
    html +=
        "<p><a href=\"/dashboard\">返回总览</a> · <a href=\"/dashboard/schools\">各校上报情况</a>"
        "</p><p>这些名称与名册中的学校名称和别名都不一致。若是某校的写法，请把它加为该校的别名。</"
        "p>"
        "<table id=\"unmatched\"><tr><th class=\"school\">上报名称</th><th>报告数</th><th>最近报告</th>"
        "<th>可能是</th></tr>";
    // A row's name is a pointer used unchecked, and its suggestions are indexes into
    // roster.schools, so the rows must have been made from this same roster.
    for (const UnmatchedRow& row : rows) {
        const std::string& name = row.name->name;
        const std::string_view shown = leading(name, shownChars);
        const std::string link = shown.size() == name.size()
                                     ? "/dashboard?exact=1&school=" + encodeQueryValue(name)
                                     : "/dashboard?school=" + encodeQueryValue(shown);
        html += "<tr><td class=\"school\"><a href=\"" + escapeHtml(link) + "\">" +
                escapeHtml(shortened(name, shownChars)) + "</a></td><td class=\"reports\">" +
                number(row.name->reports) + "</td><td class=\"time\">" +
                escapeHtml(districtTime(row.name->latestAt, utcOffset)) +
                "</td><td class=\"suggestions\">";
        for (std::size_t i = 0; i < row.suggestions.size(); ++i) {
            const RosterSchool& s = roster.schools[row.suggestions[i]];
            html += (i > 0 ? "、" : "") + escapeHtml(s.name) + "（" + escapeHtml(s.id) + "）";
        }
        html += "</td></tr>";
    }
    html += "</table>" + pageLinks(page, total, namesPerPage, "个名称", [](long long p) {
                return "/dashboard/unmatched?page=" + number(p);
            });
    return html + std::string(pageEnd);
}

std::string unmatchedJson(const Roster& roster, const std::vector<UnmatchedRow>& rows,
                          long long page, long long total, int utcOffset) {
    std::string json = "{\"unmatched\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        JsonObject o;
        o.text("name", rows[i].name->name);
        o.number("reports", rows[i].name->reports);
        o.text("last_report", districtTime(rows[i].name->latestAt, utcOffset, false));
        // The list is put together by hand because jsonList quotes its items as strings and these
        // are objects. No suggestions give [].
        std::string suggestions = "[";
        for (std::size_t k = 0; k < rows[i].suggestions.size(); ++k) {
            const RosterSchool& s = roster.schools[rows[i].suggestions[k]];
            JsonObject school;
            school.text("school_id", s.id);
            school.text("school", s.name);
            suggestions += (k > 0 ? "," : "") + school.json + '}';
        }
        o.raw("suggestions", suggestions + ']');
        json += (i > 0 ? "," : "") + o.json + '}';
    }
    return json + "],\"page\":" + number(page) + ",\"per_page\":" + number(namesPerPage) +
           ",\"total\":" + number(total) + "}";
}

std::string rosterRowsCsv(const Roster& roster, const std::vector<std::size_t>& schools) {
    const auto line = [](std::string& csv, std::string_view row) {
        // A row ends each of its cells with rosterCellEnd, the last one too, so the loop stops
        // when no further end is found. With | as that sign, a||b| gives three cells: a, an empty
        // one and b. Text after the last sign would not be written.
        for (std::size_t start = 0, end; (end = row.find(rosterCellEnd, start)) != row.npos;
             start = end + 1) {
            if (start > 0) csv += ',';
            csv += csvCell(row.substr(start, end - start));
        }
        csv += "\r\n";
    };
    std::string csv = "\xEF\xBB\xBF";  // a BOM, as the export has, for the spreadsheets
    // The header is kept in the same form as the rows, so one function writes both. The entries of
    // schools are indexes, and their order is the order of the lines.
    line(csv, roster.header);
    for (const std::size_t i : schools) line(csv, roster.schools[i].row);
    return csv;
}

// The text in kept is a piece of query that begins with an ampersand, such as &round=A, or is
// empty. It is added to the links that lead to the school view, so they stay in the same round;
// the link to the unmatched names goes without it.
std::string completionSection(const Completion& c, const std::string& kept) {
    std::string html =
        "<h2>上报进度</h2><p id=\"completion\">已上报 " + number(c.reported) + " / " +
        number(c.schools) + " 所学校 · <a id=\"missing\" href=\"" +
        escapeHtml("/dashboard/schools?status=missing" + kept) + "\">未上报的学校</a>" +
        (!c.unmatched ? std::string()
                      : " · <a id=\"unmatched\" href=\"/dashboard/unmatched\">" +
                            number(*c.unmatched) + " 个名称未对应名册</a>") +
        "</p><div id=\"area-chart\" class=\"chart\">";
    std::vector<AreaBar> bars;
    for (const AreaCompletion& a : c.areas) {
        const std::string area = "/dashboard/schools?area=" + encodeQueryValue(a.area);
        // A bar has one link to the area's schools that reported and one to those missing. Both
        // are handed over with plain ampersands, not escaped here, unlike the link in the
        // paragraph above.
        bars.push_back({a.area, a.reported, a.missing, area + "&status=reported" + kept,
                        area + "&status=missing" + kept});
    }
    return html + completionChart(bars, "各片区上报进度") + "</div>";
}

}  // namespace netcheck::collector
