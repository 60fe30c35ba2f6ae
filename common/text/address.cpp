// Address text.
#include "text/address.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace netcheck {
namespace {

// Ten zero bytes and two 0xFF bytes mark the mapped range; the IPv4 address is then in the last
// four bytes.
bool isIPv4Mapped(const IPv6Bytes& a) {
    constexpr std::array<std::uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(prefix.begin(), prefix.end(), a.begin());
}

}  // namespace

std::string ipv4Text(const IPv4Bytes& a) {
    std::string text;
    text.reserve(15);
    for (const std::uint8_t byte : a) {
        // Every byte adds at least one digit, so the text is empty only before the first field.
        if (!text.empty()) text += '.';
        // Three characters hold the largest field, 255. std::to_chars writes no terminator, so the
        // end comes from the pointer it returns.
        char digits[3];
        text.append(digits, std::to_chars(digits, digits + 3, byte).ptr);
    }
    return text;
}

std::string ipv6Text(const IPv6Bytes& a) {
    if (isIPv4Mapped(a)) return ipv4Text({a[12], a[13], a[14], a[15]});

    std::array<unsigned, 8> groups;
    // The high byte comes first: 0x20, 0x01 makes the group 0x2001.
    for (int g = 0; g < 8; ++g) groups[g] = (a[2 * g] << 8) | a[2 * g + 1];

    // Starting from length 1 makes a run need two groups to win, and a start of -1 matches no
    // group when none does.
    int bestStart = -1, bestLength = 1;  // a single zero group is never compressed
    for (int g = 0; g < 8;) {
        if (groups[g] != 0) {
            ++g;
            continue;
        }
        int end = g;
        while (end < 8 && groups[end] == 0) ++end;
        // The strict comparison keeps the first of equal runs. For 2001:0:0:1:0:0:0:1 the run at 1
        // has length 2, then the run at 4 with length 3 replaces it, giving 2001:0:0:1::1.
        if (end - g > bestLength) bestStart = g, bestLength = end - g;
        g = end;
    }

    std::string text;
    char hex[8];
    for (int g = 0; g < 8; ++g) {
        if (g == bestStart) {
            text += "::";
            // The loop's own ++g takes the last step over the run.
            g += bestLength - 1;
            continue;
        }
        // After "::" no further colon is due, as it already separates the groups.
        if (!text.empty() && text.back() != ':') text += ':';
        const int n = std::snprintf(hex, sizeof hex, "%x", groups[g]);
        text.append(hex, static_cast<std::size_t>(n));
    }
    return text;
}

std::optional<IPv4Bytes> parseIPv4(std::string_view text) {
    IPv4Bytes address;
    for (std::size_t field = 0; field < 4; ++field) {
        if (field > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t length = 0;
        unsigned value = 0;
        // A fourth digit is read so that the length test below can refuse it; stopping there also
        // keeps the value at 9999 or less, far from overflow.
        while (length < text.size() && length < 4 && text[length] >= '0' && text[length] <= '9')
            value = value * 10 + (text[length++] - '0');
        // "0" passes, while "01", "256" and an empty field are refused.
        if (length == 0 || length > 3 || value > 255 || (length > 1 && text[0] == '0'))
            return std::nullopt;
        address[field] = static_cast<std::uint8_t>(value);
        text.remove_prefix(length);
    }
    // Anything left after four fields, such as a fifth one or a space, refuses the text.
    if (!text.empty()) return std::nullopt;
    return address;
}

std::optional<IPv6Bytes> parseIPv6(std::string_view text) {
    // Groups are stored without a hole for "::"; its place is kept in `gap` and opened up at the
    // end.
    std::array<unsigned, 8> groups{};
    int count = 0;  // groups written so far
    int gap = -1;   // where "::" stands, as a group index
    if (text.starts_with("::")) {
        gap = 0;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        if (count == 8) return std::nullopt;
        // An IPv4 tail fills the last two groups.
        if (text.find('.') != std::string_view::npos && text.find(':') == std::string_view::npos) {
            const auto v4 = parseIPv4(text);
            if (!v4 || count > 6) return std::nullopt;
            groups[count++] = ((*v4)[0] << 8) | (*v4)[1];
            groups[count++] = ((*v4)[2] << 8) | (*v4)[3];
            text = {};
            break;
        }
        std::size_t length = 0;
        unsigned value = 0;
        // A fifth digit is read only so that the group can be refused as too long.
        for (; length < text.size() && length < 5; ++length) {
            const char c = text[length];
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                break;
            value = value << 4 | digit;
        }
        if (length == 0 || length > 4) return std::nullopt;
        groups[count++] = value;
        text.remove_prefix(length);
        if (text.empty()) break;
        if (text.front() != ':') return std::nullopt;
        text.remove_prefix(1);
        if (!text.empty() && text.front() == ':') {
            if (gap >= 0) return std::nullopt;
            gap = count;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return std::nullopt;  // a trailing single colon
        }
    }
    // Without "::" all eight groups must be written; with it at most seven, since it stands for at
    // least one zero group.
    if (gap < 0 ? count != 8 : count > 7) return std::nullopt;

    IPv6Bytes address{};
    const int tail = gap < 0 ? 0 : count - gap;  // groups after the "::"
    for (int g = 0; g < count; ++g) {
        // Groups after the gap are moved to the end. For 2001::1:2, count is 3, gap 1 and tail 2,
        // so groups 1 and 2 go to places 6 and 7, and the zeros between come from the cleared
        // address.
        const int at = (gap >= 0 && g >= gap) ? 8 - tail + (g - gap) : g;
        address[2 * at] = static_cast<std::uint8_t>(groups[g] >> 8);
        address[2 * at + 1] = static_cast<std::uint8_t>(groups[g] & 0xFF);
    }
    return address;
}

bool hasIPv4Form(std::string_view text) {
    if (parseIPv4(text)) return true;
    const auto v6 = parseIPv6(text);
    return v6 && isIPv4Mapped(*v6);
}

}  // namespace netcheck
