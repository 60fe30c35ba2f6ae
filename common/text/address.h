// Address text: the one canonical way this program writes an IP address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// Dotted decimal without leading zeros.
std::string ipv4Text(const IPv4Bytes& address);

// An IPv4-mapped address (::ffff:0:0/96) as its IPv4 form; any other in the shortest form
// of RFC 5952: lowercase hex, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) written as "::".
std::string ipv6Text(const IPv6Bytes& address);

// Dotted decimal: exactly four decimal fields of 0 to 255, none of more than one digit
// beginning with 0.
std::optional<IPv4Bytes> parseIPv4(std::string_view text);

// Any valid IPv6 text form: hex groups, at most one "::", an IPv4 tail. No zone.
std::optional<IPv6Bytes> parseIPv6(std::string_view text);

// True for an address that has an IPv4 form: dotted decimal, or IPv6 in ::ffff:0:0/96.
// Text with a zone or surrounding white space is no such address.
bool hasIPv4Form(std::string_view text);

}  // namespace netcheck
