// The dashboard's flags.
#include "rules/flags.h"

#include <algorithm>

namespace netcheck::collector {
namespace {

// Derives a report's carriers and flags from its texts and the range table. The probe's labels and
// the exit's carrier are found first, then one condition per flag is worked out, and the names of
// those that hold are collected.
constexpr std::string_view probeFailed = "解析失败";
constexpr std::string_view unknownLabel = "未知";
constexpr std::string_view noRoutes = "无法获取路由表";

}  // namespace

Diagnosis diagnose(const Record& report, const CarrierRanges& ranges) {
    Diagnosis d;
    d.probeLabels = carrierLabels(report[ReportField::c4Result]);
    d.exitCarrier = carrierOf(ranges, report[ReportField::publicIP]);
    std::vector<std::string_view> known;
    for (const std::string& label : d.probeLabels)
        if (label != unknownLabel) known.push_back(label);

    const bool failed = report[ReportField::c4Result].starts_with(probeFailed);
    // The conditions stand in the order of flagNames, because the loop below pairs them by index;
    // a change to one list needs the same change in the other. Two known labels, say 电信 and 联通,
    // raise the third.
    const bool raised[flagNames.size()] = {
        failed,
        !failed && known.empty(),
        known.size() > 1,
        !d.exitCarrier.empty() && !known.empty() &&
            std::find(known.begin(), known.end(), d.exitCarrier) == known.end(),
        report[ReportField::publicIP].empty(),
        report[ReportField::localIP].empty(),
        report[ReportField::interfacesInfo].empty(),
        report[ReportField::routes].empty() || report[ReportField::routes] == noRoutes,
    };
    for (std::size_t i = 0; i < flagNames.size(); ++i)
        if (raised[i]) d.flags.push_back(flagNames[i]);
    return d;
}

std::size_t flagIndex(std::string_view name) {
    return static_cast<std::size_t>(std::find(flagNames.begin(), flagNames.end(), name) -
                                    flagNames.begin());
}

}  // namespace netcheck::collector
