// A submitted report: reading and checking it, and what is derived from it for querying.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::collector {

// The members of a report, in the order the agent sends them.
inline constexpr std::array<std::string_view, 8> recordKeys = {
    "school",          "local_ip", "public_ip",   "configured_dns",
    "interfaces_info", "routes",   "outbound_if", "c4_result"};

// The eight texts of a report, in the order of recordKeys.
using Record = std::array<std::string, 8>;

// One JSON object with exactly the eight members, each a string, none twice; else nothing.
std::optional<Record> readRecord(std::string_view body);

// The carrier labels of the probe text "addr (label), addr (label)", in order, each once.
std::vector<std::string> carrierLabels(std::string_view c4Result);

}  // namespace netcheck::collector
