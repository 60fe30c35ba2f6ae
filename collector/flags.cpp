// The dashboard's flags.
#include "flags.h"

#include <algorithm>

namespace netcheck::collector {
namespace {

// Turns one report into a diagnosis: labels come from its probe field, the exit carrier from its
// public address, and these and some empty fields decide the flags. Flags come out in the order of
// flagNames, which flagIndex searches to turn a name into its position.
constexpr std::string_view probeFailed = "解析失败";
constexpr std::string_view unknownLabel = "未知";
constexpr std::string_view noRoutes = "无法获取路由表";

enum Field { school, localIP, publicIP, configuredDNS, interfacesInfo, routes, outboundIF, c4 };

}  // namespace

Diagnosis diagnose(const Record& report, const CarrierRanges& ranges) {
    Diagnosis d;
    d.probeLabels = carrierLabels(report[c4]);
    d.exitCarrier = carrierOf(ranges, report[publicIP]);
    std::vector<std::string_view> known;
    for (const std::string& label : d.probeLabels)
        if (label != unknownLabel) known.push_back(label);

    const bool failed = report[c4].starts_with(probeFailed);
    // Paired with flagNames by index, so both must keep one order. A failed probe raises the first
    // flag and holds back the second.
    const bool raised[flagNames.size()] = {
        failed,
        !failed && known.empty(),
        known.size() > 1,
        !d.exitCarrier.empty() && !known.empty() &&
            std::find(known.begin(), known.end(), d.exitCarrier) == known.end(),
        report[publicIP].empty(),
        report[localIP].empty(),
        report[interfacesInfo].empty(),
        report[routes].empty() || report[routes] == noRoutes,
    };
    for (std::size_t i = 0; i < flagNames.size(); ++i)
        if (raised[i]) d.flags.push_back(flagNames[i]);
    return d;
}

// A name not listed gives flagNames.size(), one past the last valid index.
std::size_t flagIndex(std::string_view name) {
    return static_cast<std::size_t>(std::find(flagNames.begin(), flagNames.end(), name) -
                                    flagNames.begin());
}

}  // namespace netcheck::collector
