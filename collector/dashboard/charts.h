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

}  // namespace netcheck::collector
