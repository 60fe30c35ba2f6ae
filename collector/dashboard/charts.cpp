// The dashboard's charts, drawn on the server as SVG.
#include "dashboard/charts.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "dashboard/html.h"

namespace netcheck::collector {
namespace {

std::string number(long long n) {
    return std::to_string(n);
}

}  // namespace

namespace {

// A share of the chart's width, as an SVG length.
std::string percent(double share) {
    // A full width gives "100.00%", seven characters, well within the buffer; snprintf would cut
    // anything longer.
    char text[16];
    std::snprintf(text, sizeof text, "%.2f%%", share * 100);
    return text;
}

// The chart's frame: as wide as the page lets it be, `height` high.
std::string svgStart(std::string_view title, int height) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"" +
           escapeHtml(title) + "\" width=\"100%\" height=\"" + number(height) + "\">";
}

// Every bar chart has a row per entry: its label and its figures on a line, the bar below it,
// across the whole width and tall enough to tap.
constexpr int rowHeight = 66, textLine = 16, barTop = 22, barHeight = 40;

// An SVG text's y is its baseline, not its top, so the text is set `textLine` below the row's
// start. Here `y` is the top of the row, as it is for figures and bar.
std::string label(int y, std::string_view text) {
    return "<text x=\"0\" y=\"" + number(y + textLine) + "\">" + escapeHtml(text) + "</text>";
}

std::string figures(int y, std::string_view text) {
    return "<text x=\"100%\" y=\"" + number(y + textLine) + "\" text-anchor=\"end\">" +
           escapeHtml(text) + "</text>";
}

std::string bar(int y, double from, double width, std::string_view colour,
                std::string_view tooltip = {}) {
    return "<rect x=\"" + percent(from) + "\" y=\"" + number(y + barTop) + "\" width=\"" +
           percent(width) + "\" height=\"" + number(barHeight) + "\" fill=\"" +
           std::string(colour) + "\"" +
           (tooltip.empty() ? "/>" : "><title>" + escapeHtml(tooltip) + "</title></rect>");
}

// The share of the width a count takes: at least a sliver, so that a count of none still shows.
double share(long long count, long long most) {
    // A count of 1 against 1000 would be 0.001 and is raised to 0.004. `most` must not be zero,
    // which the callers ensure by starting their maximum at 1.
    return std::max(0.004, static_cast<double>(count) / static_cast<double>(most));
}

}  // namespace

std::string barChart(const std::vector<Count>& counts, std::string_view title,
                     std::string_view linkPrefix) {
    long long most = 1;
    for (const Count& c : counts) most = std::max(most, c.count);
    // An empty list still gets the height of one row, so the SVG never has a height of zero.
    std::string svg = svgStart(title, std::max<int>(1, static_cast<int>(counts.size())) * rowHeight);
    int y = 0;
    for (const Count& c : counts) {
        std::string row = label(y, c.key) + bar(y, 0, share(c.count, most), "#3b7dd8") +
                          figures(y, number(c.count));
        // The link wraps the label, the bar and the figures together, so all three can be clicked.
        // The joined address is escaped as a whole after the key is encoded.
        if (!linkPrefix.empty())
            row = "<a href=\"" + escapeHtml(std::string(linkPrefix) + encodeQueryValue(c.key)) +
                  "\">" + row + "</a>";
        svg += "<g class=\"bar\">" + row + "</g>";
        y += rowHeight;
    }
    return svg + "</svg>";
}

// Turns each entry into a two-part stacked bar and leaves the drawing to stackedChart. With 3 done
// and 1 not, the note reads "3 / 4".
std::string completionChart(const std::vector<AreaBar>& bars, std::string_view title) {
    std::vector<StackedBar> stacked;
    for (const AreaBar& b : bars)
        stacked.push_back({b.label,
                           {{b.done, b.doneLink, "done", "#2e8b57"},
                            {b.notDone, b.notDoneLink, "not-done", "#d9534f"}},
                           number(b.done) + " / " + number(b.done + b.notDone)});
    return stackedChart(stacked, title);
}

std::string stackedChart(const std::vector<StackedBar>& bars, std::string_view title) {
    // All bars share one scale, set by the largest sum of parts: the fullest bar spans the width
    // and the others are in proportion to it.
    long long most = 1;
    for (const StackedBar& b : bars) {
        long long all = 0;
        for (const BarPart& p : b.parts) all += p.count;
        most = std::max(most, all);
    }
    std::string svg = svgStart(title, std::max<int>(1, static_cast<int>(bars.size())) * rowHeight);
    int y = 0;
    for (const StackedBar& b : bars) {
        svg += "<g class=\"area\">" + label(y, b.label);
        double x = 0;
        for (const BarPart& p : b.parts) {
            // A part of zero is skipped, because share would otherwise give it a visible sliver
            // and a link.
            if (p.count == 0) continue;
            const double width = share(p.count, most);
            svg += "<a class=\"" + std::string(p.kind) + "\" href=\"" + escapeHtml(p.link) + "\">" +
                   bar(y, x, width, p.colour, number(p.count)) + "</a>";
            // The next part starts where this one was drawn to end. Adding the exact proportion
            // instead would let a part widened to the minimum overlap its neighbour.
            x += width;
        }
        svg += figures(y, b.note) + "</g>";
        y += rowHeight;
    }
    return svg + "</svg>";
}

namespace {

// A day as "YYYY-MM-DD", and back.
std::optional<std::chrono::sys_days> dayOf(std::string_view text) {
    int y = 0;
    unsigned m = 0, d = 0;
    // The length is checked before the characters are indexed. Each from_chars must stop exactly
    // at the end of its field, so a stray letter such as the one in "1a" is refused.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        std::from_chars(text.data(), text.data() + 4, y).ptr != text.data() + 4 ||
        std::from_chars(text.data() + 5, text.data() + 7, m).ptr != text.data() + 7 ||
        std::from_chars(text.data() + 8, text.data() + 10, d).ptr != text.data() + 10)
        return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(m),
                                          std::chrono::day(d)};
    // Digits in the right places can still name no real day, such as 30 February.
    if (!day.ok()) return std::nullopt;
    return std::chrono::sys_days(day);
}

std::string dayText(std::chrono::sys_days day) {
    const std::chrono::year_month_day d(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return text;
}

}  // namespace

std::string dayChart(const std::vector<Count>& perDay, std::string_view from,
                     std::string_view title) {
    using std::chrono::days;
    using std::chrono::sys_days;
    // `first` starts at `from` and only moves earlier when a report is older. Keys that are not
    // days are passed over here and again when counting.
    std::optional<sys_days> first = dayOf(from), last;
    for (const Count& c : perDay)
        if (const auto day = dayOf(c.key)) {
            if (!first || *day < *first) first = day;
            if (!last || *day > *last) last = day;
        }
    if (!last) return "<p class=\"empty\">暂无报告</p>";
    if (*last < *first) last = first;
    // Past 60 days, a column is a week, from its Monday.
    const bool byWeek = (*last - *first).count() >= 60;
    const auto binOf = [&](sys_days day) {
        // iso_encoding runs from 1 for Monday to 7 for Sunday, so a Thursday goes back 3 days and
        // a Monday stays put.
        return byWeek ? day - days((std::chrono::weekday(day).iso_encoding() - 1)) : day;
    };
    const sys_days start = binOf(*first);
    const auto step = days(byWeek ? 7 : 1);
    // Both ends are the starts of columns, so the division is exact, and the one added counts the
    // last column. Three daily columns have a difference of 2, which gives 3.
    const auto bins = static_cast<std::size_t>((binOf(*last) - start) / step) + 1;
    std::vector<long long> counts(bins, 0);
    // Several keys can fall into the same week, hence the addition. The index stays within the
    // vector because `last` is the latest day parsed in the loop above.
    for (const Count& c : perDay)
        if (const auto day = dayOf(c.key); day && *day >= start)
            counts[static_cast<std::size_t>((binOf(*day) - start) / step)] += c.count;
    // At least 1, so that the height below never divides by zero when all counts are zero.
    const long long most = std::max(1LL, *std::max_element(counts.begin(), counts.end()));
    constexpr int plotTop = 24, plotHeight = 120, labelLine = plotTop + plotHeight + 20;
    std::string svg = svgStart(title, labelLine + 6) + "<text x=\"0\" y=\"16\">" +
                      (byWeek ? "每列一周（自周一起），" : "每列一天，") + "最多 " + number(most) +
                      " 份</text>";
    const double column = 1.0 / static_cast<double>(bins);
    for (std::size_t i = 0; i < bins; ++i) {
        const sys_days day = start + step * static_cast<int>(i);
        // Multiplying before dividing keeps the integer result useful: 5 of a maximum of 20 gives
        // 5 * 120 / 20 = 30. A small count that rounds to 0 is raised to 1, so it still shows.
        const int height =
            counts[i] == 0 ? 0
                           : std::max(1, static_cast<int>(counts[i] * plotHeight / most));
        // SVG's y grows downwards, so a column of height 30 starts at 24 + 120 - 30 = 114 to stand
        // on the axis. An empty column is a grey line one unit high, and a fifth of each column's
        // width is left as a gap.
        svg += "<rect class=\"" + std::string(counts[i] ? "day" : "day empty") + "\" x=\"" +
               percent(column * static_cast<double>(i)) + "\" y=\"" +
               number(plotTop + plotHeight - std::max(height, 1)) + "\" width=\"" +
               percent(column * 0.8) + "\" height=\"" + number(std::max(height, 1)) +
               "\" fill=\"" + (counts[i] ? "#3b7dd8" : "#e8e8e8") + "\"><title>" +
               dayText(day) + (byWeek ? " 起一周：" : "：") + number(counts[i]) +
               " 份</title></rect>";
    }
    // The first day and the last under the axis, and one between when there is room.
    const auto tick = [&](std::size_t i, const char* anchor) {
        // The last label is placed at the right edge and anchored by its end, so it does not run
        // out of the chart. The others sit at the left edge of their column.
        const double x = i + 1 == bins && bins > 1 ? 1.0 : column * static_cast<double>(i);
        return "<text x=\"" + percent(x) + "\" y=\"" + number(labelLine) + "\" text-anchor=\"" +
               anchor + "\">" + dayText(start + step * static_cast<int>(i)) + "</text>";
    };
    svg += tick(0, "start");
    // Seven columns are labelled at 0, 3 and 6, two at 0 and 1, and a single one just once, so no
    // column is labelled twice.
    if (bins > 2) svg += tick(bins / 2, "middle");
    if (bins > 1) svg += tick(bins - 1, "end");
    return svg + "</svg>";
}

}  // namespace netcheck::collector
