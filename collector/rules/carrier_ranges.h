// The operator's table of which carrier each public address range belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/client_address.h"
#include "rules/rows.h"

namespace netcheck::collector {

struct CarrierRanges {
    struct Entry {
        Network network;  // its host bits zero
        std::string label;
    };
    std::vector<Entry> entries;  // most specific first
    std::vector<int> widths;     // the prefix lengths present, longest first
};

// One "CIDR label" per line (IPv4 or IPv6; a bare address is a range of one); "#" starts a
// comment; blank lines are skipped. None, with `error` naming the line, when a line is not of
// that form, a range has host bits set, or a range is given twice.
std::optional<CarrierRanges> parseCarrierRanges(std::string_view text, std::string& error);

// The same, read from a file; `error` begins with the file's name.
std::optional<CarrierRanges> readCarrierRanges(const std::string& path, std::string& error);

// The carrier of an address by its most specific range; "" when no range holds it or the text
// is no address. An IPv4-mapped IPv6 address is looked up as IPv4, and IPv4 addresses only in
// IPv4 ranges (or ranges written IPv4-mapped).
std::string carrierOf(const CarrierRanges& ranges, std::string_view address);

// The labels a probe gives, and what a report with none counts as.
inline constexpr std::string_view probeCarrierLabels[] = {"移动", "电信", "联通", "教育网", "未知"};
inline constexpr std::string_view noLabel = "无结果";
inline constexpr std::string_view otherLabels = "其他";

// Counts by label as a chart shows them: the probe's labels, the table's and noLabel keep bars
// of their own, in the order given; any other label (only a made-up report carries one) is
// added to one otherLabels bar at the end, so a chart has a bounded number of bars.
std::vector<Count> chartedCarriers(const std::vector<Count>& perLabel, const CarrierRanges& ranges);

}  // namespace netcheck::collector
