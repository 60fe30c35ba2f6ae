// Rendering the dashboard's parts for a round.
#include "dashboard/round_pages.h"

#include "dashboard/charts.h"
#include "dashboard/html.h"
#include "dashboard/pages.h"

namespace netcheck::collector {
namespace {

std::string number(long long n) {
    return std::to_string(n);
}

// The school view in the round with one more filter.
std::string schoolsIn(const RoundPage& page, const std::string& filter) {
    // The filter carries no leading "&" because page.link() brings its own, so "status=late" gives
    // "/dashboard/schools?status=late&round=...", or no round part when there are no rounds.
    // Values in the filter must already be query-encoded; escaping for HTML comes later, where the
    // link is written.
    return "/dashboard/schools?" + filter + page.link();
}

// Takes the address unescaped and escapes it whole, so an address escaped beforehand would come
// out escaped twice. The kind goes into the class attribute as it is and has to be a fixed word.
std::string link(const std::string& href, long long count, std::string_view kind) {
    return "<a class=\"" + std::string(kind) + "\" href=\"" + escapeHtml(href) + "\">" +
           number(count) + "</a>";
}

// Null both when there is no previous round and when that round has no such 片区, so one test covers
// the two. The pointer leads into counts and lasts no longer than they do.
const AreaRound* areaIn(const RoundCounts* counts, const std::string& area) {
    if (!counts) return nullptr;
    for (const AreaRound& a : counts->areas)
        if (a.area == area) return &a;
    return nullptr;
}

// Each flag's schools, and those where it is new and where it was fixed.
std::string flagsJson(const FlagRounds& flags) {
    // A JsonObject's text stays open while members are added, hence the closing brace put on by
    // hand for each flag and for the whole.
    JsonObject all;
    for (std::size_t f = 0; f < flagNames.size(); ++f) {
        JsonObject flag;
        flag.number("schools", flags[f].raised);
        flag.number("new", flags[f].appeared);
        flag.number("fixed", flags[f].fixed);
        all.raw(flagNames[f], flag.json + "}");
    }
    return all.json + "}";
}

}  // namespace

// A null before means no round to compare with: the 上轮 notes are left out and the table shows a
// dash. The flag chart and table are made with or without a roster.
std::string roundOverview(const RoundPage& page, const RoundCounts& now, const RoundCounts* before,
                          bool roster) {
    std::string html;
    if (roster) {
        // The district's figures are the sums over its 片区: 5 and 7 schools on time give 12 in the
        // first link. Flags are not summed here, as the second half reads now.flags.
        AreaRound all;
        for (const AreaRound& a : now.areas) {
            all.onTime += a.onTime;
            all.late += a.late;
            all.missing += a.missing;
        }
        html += "<h2>本轮上报进度</h2><p id=\"round-completion\">" +
                std::string(onTimeStatusLabel) + " " +
                link(schoolsIn(page, "status=on_time"), all.onTime, "on-time") + " · " +
                std::string(lateStatusLabel) + " " +
                link(schoolsIn(page, "status=late"), all.late, "late") + " · " +
                std::string(missingStatusLabel) + " " +
                link(schoolsIn(page, "status=missing"), all.missing, "missing") + " / " +
                number(all.expected()) + " 所学校";
        // Plain text, not a link, because every link here stays in the round shown.
        if (before) html += " · 上轮已上报 " + number(before->reported) + " 所";
        html += " · <a id=\"missing\" href=\"" +
                escapeHtml(withQuery("/dashboard/missing.csv", page.link())) +
                "\">导出本轮未上报学校</a></p><div id=\"area-chart\" class=\"chart\">";
        std::vector<StackedBar> bars;
        for (const AreaRound& a : now.areas) {
            // Encoded since a 片区 name may hold characters that would break the query; the text
            // ends in "status=" so that each part of the bar adds just its own value.
            const std::string area = "area=" + encodeQueryValue(a.area) + "&status=";
            // Late schools count as reported: 12 on time and 3 late of 20 expected read "15 / 20".
            std::string note = number(a.onTime + a.late) + " / " + number(a.expected());
            if (const AreaRound* b = areaIn(before, a.area))
                note +=
                    "（上轮 " + number(b->onTime + b->late) + " / " + number(b->expected()) + "）";
            bars.push_back({a.area,
                            {{a.onTime, schoolsIn(page, area + "on_time"), "on-time", "#2e8b57"},
                             {a.late, schoolsIn(page, area + "late"), "late", "#f0ad4e"},
                             {a.missing, schoolsIn(page, area + "missing"), "missing", "#d9534f"}},
                            std::move(note)});
        }
        html += stackedChart(bars, "各片区本轮上报进度") + "</div>";
    }
    // Filled in the order of flagNames, the same index that now.flags uses.
    std::vector<Count> perFlag;
    for (std::size_t f = 0; f < flagNames.size(); ++f)
        perFlag.push_back({std::string(flagNames[f]), now.flags[f].raised});
    html += "<h2>问题学校</h2><p>按各校本轮最新一份报告：</p><div id=\"flag-chart\" class=\"chart\">" +
            barChart(perFlag, "各问题的学校数",
                     withQuery("/dashboard/schools", page.link() + "&flag=")) +
            "</div><table id=\"round-flags\"><tr><th>问题</th><th>本轮</th><th>上轮</th>"
            "<th>新出现</th><th>已解决</th></tr>";
    // Only this round's counts are links. The dash for a missing previous round keeps it apart
    // from a previous count of 0.
    for (std::size_t f = 0; f < flagNames.size(); ++f) {
        const FlagRound& n = now.flags[f];
        const std::string flag = "flag=" + encodeQueryValue(flagNames[f]);
        html += "<tr><td>" + escapeHtml(flagNames[f]) + "</td><td>" +
                link(schoolsIn(page, flag), n.raised, "raised") + "</td><td>" +
                (before ? number(before->flags[f].raised) : std::string("—")) + "</td><td>" +
                link(schoolsIn(page, flag + "&change=new"), n.appeared, "new") + "</td><td>" +
                link(schoolsIn(page, flag + "&change=fixed"), n.fixed, "fixed") + "</td></tr>";
    }
    return html + "</table>";
}

// Counts are matched to rounds by position alone, so counts needs an entry for every round, in the
// same order.
std::string roundsJson(const std::vector<Round>& rounds, const std::vector<RoundCounts>& counts,
                       std::optional<std::size_t> current, bool roster) {
    std::string json = "{\"rounds\":[";
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const RoundCounts& c = counts[i];
        JsonObject o;
        o.text("round", rounds[i].name);
        o.text("start", rounds[i].firstDay);
        o.text("deadline", rounds[i].lastDay);
        // An empty current equals no index, so then every round says false; with current 2 only
        // the third says true.
        o.raw("current", current == i ? "true" : "false");
        o.number("reported", c.reported);
        // Without a roster the areas member is absent, not an empty list.
        if (roster) {
            std::string areas = "[";
            for (const AreaRound& a : c.areas) {
                JsonObject area;
                area.text("area", a.area);
                area.number("expected", a.expected());
                area.number("on_time", a.onTime);
                area.number("late", a.late);
                area.number("missing", a.missing);
                area.raw("flags", flagsJson(a.flags));
                // The opening bracket is one character, so a size above 1 means an area is already
                // written and a comma is due.
                areas += (areas.size() > 1 ? "," : "") + area.json + "}";
            }
            o.raw("areas", areas + "]");
        }
        // Outside the roster branch, so the round's own flag counts are given either way.
        o.raw("flags", flagsJson(c.flags));
        json += (i > 0 ? "," : "") + o.json + "}";
    }
    return json + "]}";
}

}  // namespace netcheck::collector
