// The dashboard's charts, drawn on the server as SVG.
#include "dashboard/charts.h"

#include <algorithm>

#include "dashboard/html.h"

namespace netcheck::collector {
namespace {

std::string number(long long n) {
    return std::to_string(n);
}

}  // namespace

std::string barChart(const std::vector<Count>& counts, std::string_view title,
                     std::string_view linkPrefix) {
    constexpr int rowHeight = 28, labelWidth = 200, barWidth = 360;
    long long most = 1;
    for (const Count& c : counts) most = std::max(most, c.count);
    const int height = std::max<int>(1, static_cast<int>(counts.size())) * rowHeight;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"" +
                      escapeHtml(title) + "\" width=\"" + number(labelWidth + barWidth + 60) +
                      "\" height=\"" + number(height) + "\">";
    int y = 0;
    for (const Count& c : counts) {
        const long long width = c.count * barWidth / most;
        std::string bar = "<text x=\"0\" y=\"" + number(y + 19) + "\">" + escapeHtml(c.key) +
                          "</text><rect x=\"" + number(labelWidth) + "\" y=\"" + number(y + 4) +
                          "\" width=\"" + number(std::max(1LL, width)) +
                          "\" height=\"20\" fill=\"#3b7dd8\"/><text x=\"" +
                          number(labelWidth + width + 6) + "\" y=\"" + number(y + 19) + "\">" +
                          number(c.count) + "</text>";
        if (!linkPrefix.empty())
            bar = "<a href=\"" + escapeHtml(std::string(linkPrefix) + encodeQueryValue(c.key)) +
                  "\">" + bar + "</a>";
        svg += "<g class=\"bar\">" + bar + "</g>";
        y += rowHeight;
    }
    return svg + "</svg>";
}

std::string completionChart(const std::vector<AreaBar>& bars, std::string_view title) {
    constexpr int rowHeight = 28, labelWidth = 200, barWidth = 360;
    long long most = 1;
    for (const AreaBar& b : bars) most = std::max(most, b.done + b.notDone);
    const int height = std::max<int>(1, static_cast<int>(bars.size())) * rowHeight;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"" +
                      escapeHtml(title) + "\" width=\"" + number(labelWidth + barWidth + 120) +
                      "\" height=\"" + number(height) + "\">";
    int y = 0;
    for (const AreaBar& b : bars) {
        const long long done = b.done * barWidth / most, notDone = b.notDone * barWidth / most;
        const auto part = [&](const char* kind, long long x, long long width, long long count,
                              const std::string& link, const char* colour) {
            if (count == 0) return std::string();
            return "<a class=\"" + std::string(kind) + "\" href=\"" + escapeHtml(link) +
                   "\"><rect x=\"" + number(labelWidth + x) + "\" y=\"" + number(y + 4) +
                   "\" width=\"" + number(std::max(1LL, width)) + "\" height=\"20\" fill=\"" +
                   colour + "\"><title>" + number(count) + "</title></rect></a>";
        };
        svg += "<g class=\"area\"><text x=\"0\" y=\"" + number(y + 19) + "\">" +
               escapeHtml(b.label) + "</text>" +
               part("done", 0, done, b.done, b.doneLink, "#2e8b57") +
               part("not-done", std::max(done, b.done ? 1LL : 0LL), notDone, b.notDone,
                    b.notDoneLink, "#d9534f") +
               "<text x=\"" + number(labelWidth + done + notDone + 6) + "\" y=\"" + number(y + 19) +
               "\">" + number(b.done) + " / " + number(b.done + b.notDone) + "</text></g>";
        y += rowHeight;
    }
    return svg + "</svg>";
}

std::string stackedChart(const std::vector<StackedBar>& bars, std::string_view title) {
    constexpr int rowHeight = 28, labelWidth = 200, barWidth = 360;
    long long most = 1;
    for (const StackedBar& b : bars) {
        long long all = 0;
        for (const BarPart& p : b.parts) all += p.count;
        most = std::max(most, all);
    }
    const int height = std::max<int>(1, static_cast<int>(bars.size())) * rowHeight;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"" +
                      escapeHtml(title) + "\" width=\"" + number(labelWidth + barWidth + 220) +
                      "\" height=\"" + number(height) + "\">";
    int y = 0;
    for (const StackedBar& b : bars) {
        svg += "<g class=\"area\"><text x=\"0\" y=\"" + number(y + 19) + "\">" +
               escapeHtml(b.label) + "</text>";
        long long x = 0;
        for (const BarPart& p : b.parts) {
            if (p.count == 0) continue;
            const long long width = std::max(1LL, p.count * barWidth / most);
            svg += "<a class=\"" + std::string(p.kind) + "\" href=\"" + escapeHtml(p.link) +
                   "\"><rect x=\"" + number(labelWidth + x) + "\" y=\"" + number(y + 4) +
                   "\" width=\"" + number(width) + "\" height=\"20\" fill=\"" +
                   std::string(p.colour) + "\"><title>" + number(p.count) + "</title></rect></a>";
            x += width;
        }
        svg += "<text x=\"" + number(labelWidth + x + 6) + "\" y=\"" + number(y + 19) + "\">" +
               escapeHtml(b.note) + "</text></g>";
        y += rowHeight;
    }
    return svg + "</svg>";
}

}  // namespace netcheck::collector
