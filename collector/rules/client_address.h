// Whose address a request comes from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/address.h"

namespace netcheck::collector {

// An address or a CIDR range ("10.0.0.0/8", "2001:db8::/32"); IPv4 as IPv4-mapped IPv6.
struct Network {
    IPv6Bytes base{};
    int bits = 0;
};
std::optional<Network> parseNetwork(std::string_view text);

// Whether the address text lies in one of the networks.
bool inNetworks(std::string_view address, const std::vector<Network>& networks);

// What a client's shares and budgets are kept by: an IPv4 address itself, an IPv6 address by
// its /64 (what one site or household is given, so rotating through it gains nothing); "" for
// text that is no address.
std::string shareKey(std::string_view address);

// The client's address as text. The direct peer is the client, unless the peer lies in one of
// the trusted proxies' networks: then every X-Forwarded-For line, in order, is read as one
// comma-separated list from its right end, and the first address that is not a trusted
// proxy's is the client. An entry that is not an address ends the walk there: the last
// trusted hop's peer is then the client. Addresses are written as address text
// (IPv4-mapped as IPv4).
std::string clientAddress(std::string_view peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<Network>& trustedProxies);

// `text` as address text, or "" when it is no IP address.
std::string canonicalAddress(std::string_view text);

}  // namespace netcheck::collector
