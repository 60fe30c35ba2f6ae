// Address text.
#include "text/address.h"

#include <algorithm>
#include <cstdio>

namespace netcheck {

std::string ipv4Text(const IPv4Bytes& a) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return std::string(text, static_cast<std::size_t>(n));
}

std::string ipv6Text(const IPv6Bytes& a) {
    constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), a.begin()))
        return ipv4Text({a[12], a[13], a[14], a[15]});

    std::array<unsigned, 8> groups;
    // The high byte comes first: 0x20, 0x01 gives 0x2001.
    for (int g = 0; g < 8; ++g) groups[g] = (a[2 * g] << 8) | a[2 * g + 1];

    int bestStart = -1, bestLength = 1;  // a single zero group is never compressed
    for (int g = 0; g < 8;) {
        if (groups[g] != 0) {
            ++g;
            continue;
        }
        int end = g;
        while (end < 8 && groups[end] == 0) ++end;
        // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of
        // two at groups 2 and 5, and becomes 2001:db8::1:0:0:1.
        if (end - g > bestLength) bestStart = g, bestLength = end - g;
        g = end;
    }

    std::string text;
    char hex[8];
    for (int g = 0; g < 8; ++g) {
        if (g == bestStart) {
            text += "::";
            // Stops on the last group of the run; the loop's own increment then steps past it.
            g += bestLength - 1;
            continue;
        }
        // After "::" no further colon is due. Eight zero groups leave just "::".
        if (!text.empty() && text.back() != ':') text += ':';
        const int n = std::snprintf(hex, sizeof hex, "%x", groups[g]);
        text.append(hex, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace netcheck
