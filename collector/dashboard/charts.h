// The dashboard's charts, drawn on the server as SVG, so the pages run no script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rules/rows.h"

namespace netcheck::collector {

// A horizontal bar chart of the counts, as SVG, named by `title`. With `linkPrefix`, each bar
// links to the prefix followed by its key, encoded for a query.
std::string barChart(const std::vector<Count>& counts, std::string_view title,
                     std::string_view linkPrefix = {});

// One bar of a completion chart: the part done and the part not, each linking somewhere.
struct AreaBar {
    std::string label;
    long long done = 0, notDone = 0;
    std::string doneLink, notDoneLink;
};

// A horizontal bar per entry, its done part green and the rest red, each part a link, as SVG.
std::string completionChart(const std::vector<AreaBar>& bars, std::string_view title);

// One part of a stacked bar: its count, where it links, its class and its colour.
struct BarPart {
    long long count = 0;
    std::string link;
    std::string_view kind, colour;
};
struct StackedBar {
    std::string label;
    std::vector<BarPart> parts;
    std::string note;  // after the bar
};

// A horizontal bar per entry, its parts side by side, each a link with its count as a tooltip,
// as SVG.
std::string stackedChart(const std::vector<StackedBar>& bars, std::string_view title);

// Reports per day (keys "YYYY-MM-DD") as columns on a continuous axis, from `from` (or the first
// day with reports, when it is "" or later) to the last day with reports: a day without any is
// an empty column, so a gap shows; past 60 days a column is a week, from its Monday.
std::string dayChart(const std::vector<Count>& perDay, std::string_view from,
                     std::string_view title);

}  // namespace netcheck::collector
