// Address text: the one canonical way this program writes an IP address.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace netcheck {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// Dotted decimal without leading zeros.
std::string ipv4Text(const IPv4Bytes& address);

// An IPv4-mapped address (::ffff:0:0/96) as its IPv4 form; any other in the shortest form
// of RFC 5952: lowercase hex, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) written as "::".
std::string ipv6Text(const IPv6Bytes& address);

}  // namespace netcheck
