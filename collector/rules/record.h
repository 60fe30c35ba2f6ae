// A submitted report: reading and checking it, and what is derived from it for querying.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/report_keys.h"

namespace netcheck::collector {

// The eight texts of a report, in the order of reportKeys: record[ReportField::publicIP].
using Record = std::array<std::string, reportKeys.size()>;

// One JSON object with exactly the eight members, each a string, none twice; else nothing.
std::optional<Record> readRecord(std::string_view body);

// The carrier labels of the probe text "addr (label), addr (label)", in order, each once.
std::vector<std::string> carrierLabels(std::string_view c4Result);

}  // namespace netcheck::collector
