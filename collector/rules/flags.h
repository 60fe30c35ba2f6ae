// What a report says is wrong with a school's network: its probe's carriers, its exit's
// carrier, and the problems the dashboard flags.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "rules/carrier_ranges.h"
#include "rules/record.h"

namespace netcheck::collector {

// Every flag, in the order the dashboard lists them.
inline constexpr std::array<std::string_view, 8> flagNames = {
    "解析拨测失败",   "解析结果无法识别", "多运营商解析",   "DNS 与出口运营商不一致",
    "未取得公网地址", "未取得出网地址",   "未取得网卡信息", "未取得路由表"};

struct Diagnosis {
    std::vector<std::string> probeLabels;  // the probe's labels, in order, each once
    std::string exitCarrier;               // the public address's carrier; "" when unknown
    std::vector<std::string_view> flags;   // in the order of flagNames
};

// The probe's labels other than "未知" name the carriers it saw. The DNS and exit carriers
// disagree only when both are known: a probe that failed or named no carrier has flags of its
// own.
Diagnosis diagnose(const Record& report, const CarrierRanges& ranges);

// The index of a flag's name in flagNames, or flagNames.size().
std::size_t flagIndex(std::string_view name);

}  // namespace netcheck::collector
