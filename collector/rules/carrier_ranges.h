// The operator's table of which carrier each public address range belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/client_address.h"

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

}  // namespace netcheck::collector
