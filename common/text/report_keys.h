// The report as it travels from the agent to the collection service: its eight members' keys,
// in the order the agent writes them, and each one's place in that order.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace netcheck {

inline constexpr std::array<std::string_view, 8> reportKeys = {
    "school",          "local_ip", "public_ip",   "configured_dns",
    "interfaces_info", "routes",   "outbound_if", "c4_result"};

// Where each member stands in reportKeys (and in any array of the eight texts).
struct ReportField {
    enum : std::size_t {
        school,
        localIP,
        publicIP,
        configuredDNS,
        interfacesInfo,
        routes,
        outboundIF,
        c4Result,
    };
};

static_assert(reportKeys[ReportField::c4Result] == "c4_result");

}  // namespace netcheck
