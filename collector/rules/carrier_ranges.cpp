// Reading the carrier table and looking addresses up in it.
#include "rules/carrier_ranges.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>

#include "rules/setting_file.h"

namespace netcheck::collector {
namespace {

// `address` with every bit past the first `bits` cleared.
IPv6Bytes masked(IPv6Bytes address, int bits) {
    // bits falls by 8 a byte and goes negative past the prefix. For 20 bits, two bytes are kept,
    // the third is masked with 0xF0 and the rest become 0.
    for (std::size_t i = 0; i < address.size(); ++i, bits -= 8) {
        if (bits >= 8) continue;
        address[i] &= bits <= 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - bits));
    }
    return address;
}

// The widths are swapped between the two sides, so longer prefixes come first, and bases ascend
// within a width. The sort and the binary search in carrierOf must use this same order.
bool mostSpecificFirst(const CarrierRanges::Entry& a, const CarrierRanges::Entry& b) {
    return std::tie(b.network.bits, a.network.base) < std::tie(a.network.bits, b.network.base);
}

// The words are views into `line`, valid only while its text lives. Counting \r as blank lets
// files with CRLF line ends parse.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    constexpr std::string_view blank = " \t\r";
    for (std::size_t start = line.find_first_not_of(blank); start != std::string_view::npos;) {
        // The last word has no blank after it, so npos is brought down to the line's length.
        const std::size_t end = std::min(line.find_first_of(blank, start), line.size());
        found.push_back(line.substr(start, end - start));
        start = line.find_first_not_of(blank, end);
    }
    return found;
}

}  // namespace

// All or nothing: the first bad line, or a range given twice, yields no table and sets `error`.
std::optional<CarrierRanges> parseCarrierRanges(std::string_view text, std::string& error) {
    CarrierRanges ranges;
    int number = 0;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the file.
        ++number;
        line = line.substr(0, line.find('#'));
        const auto parts = words(line);
        if (parts.empty()) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        const auto network = parts.size() == 2 ? parseNetwork(parts[0]) : std::nullopt;
        if (!network) {
            error = where + "\"" + std::string(line) + "\" is not \"CIDR label\"";
            return std::nullopt;
        }
        // carrierOf compares masked bases, so an entry with bits past its prefix could never be
        // found.
        if (masked(network->base, network->bits) != network->base) {
            error = where + std::string(parts[0]) + " has bits set past its prefix";
            return std::nullopt;
        }
        ranges.entries.push_back({*network, std::string(parts[1])});
    }
    std::sort(ranges.entries.begin(), ranges.entries.end(), mostSpecificFirst);
    // Sorting has put equal ranges side by side, so comparing neighbours finds each repeat,
    // whatever the labels.
    const auto twice = std::adjacent_find(
        ranges.entries.begin(), ranges.entries.end(), [](const auto& a, const auto& b) {
            return a.network.bits == b.network.bits && a.network.base == b.network.base;
        });
    if (twice != ranges.entries.end()) {
        error = "a range is given twice (" + twice->label + ", " + std::next(twice)->label + ")";
        return std::nullopt;
    }
    // Entries are sorted by width, so comparing with the last one kept is enough: 120, 112, 112,
    // 96 gives 120, 112, 96.
    for (const auto& entry : ranges.entries)
        if (ranges.widths.empty() || ranges.widths.back() != entry.network.bits)
            ranges.widths.push_back(entry.network.bits);
    return ranges;
}

std::optional<CarrierRanges> readCarrierRanges(const std::string& path, std::string& error) {
    const auto text = readSettingFile(path);
    if (!text) {
        error = "cannot read carrier ranges from " + path;
        return std::nullopt;
    }
    auto ranges = parseCarrierRanges(*text, error);
    if (!ranges) error = path + " " + error;
    return ranges;
}

std::string carrierOf(const CarrierRanges& ranges, std::string_view address) {
    // parseNetwork also takes ranges, so anything with a slash is turned away first; what does not
    // parse has no label.
    const auto parsed =
        address.find('/') == std::string_view::npos ? parseNetwork(address) : std::nullopt;
    if (!parsed) return {};
    // An IPv4 address (held IPv4-mapped) is in IPv4 ranges alone, not in an IPv6 range such as
    // ::/0 that happens to cover the mapped block.
    const bool v4 = parsed->base[10] == 0xFF && parsed->base[11] == 0xFF &&
                    std::all_of(parsed->base.begin(), parsed->base.begin() + 10,
                                [](std::uint8_t b) { return b == 0; });
    // One binary search per distinct width, longest first, so the first hit is the most specific
    // range.
    for (const int bits : ranges.widths) {
        // Mapped IPv4 prefixes count the 96 bits before them, so an IPv4 /24 is held as 120.
        // Widths descend, so nothing after this can match either.
        if (v4 && bits < 96) break;
        const CarrierRanges::Entry probe{{masked(parsed->base, bits), bits}, {}};
        const auto it = std::lower_bound(ranges.entries.begin(), ranges.entries.end(), probe,
                                         mostSpecificFirst);
        // lower_bound gives the first entry not before the probe, which may be another range or
        // another width, so both parts are checked.
        if (it != ranges.entries.end() && it->network.bits == bits &&
            it->network.base == probe.network.base)
            return it->label;
    }
    return {};
}

// Labels outside the probe's own, noLabel and the current table are summed into one last row:
// unknown labels with 5 and 2 become a single 7. The known ones keep their order.
std::vector<Count> chartedCarriers(const std::vector<Count>& perLabel,
                                   const CarrierRanges& ranges) {
    std::set<std::string_view> known(std::begin(probeCarrierLabels), std::end(probeCarrierLabels));
    known.insert(noLabel);
    for (const CarrierRanges::Entry& e : ranges.entries) known.insert(e.label);
    std::vector<Count> charted;
    long long others = 0;
    for (const Count& c : perLabel) {
        if (known.contains(c.key))
            charted.push_back(c);
        else
            others += c.count;
    }
    // No row is added when there is nothing to sum.
    if (others > 0) charted.push_back({std::string(otherLabels), others});
    return charted;
}

}  // namespace netcheck::collector
