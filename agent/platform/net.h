// Sockets and the system resolver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/address.h"

namespace netcheck {

// The local address the system picks for a UDP socket connected to `remote`:`port`.
// Connecting a datagram socket sends nothing. Empty when the socket cannot be created or
// connected, or its local address cannot be read.
std::optional<IPv4Bytes> udpLocalAddress(const IPv4Bytes& remote, std::uint16_t port);

struct Resolution {
    bool ok = false;
    std::vector<IPv6Bytes> addresses;  // in the resolver's order; IPv4 answers as ::ffff:a.b.c.d
    std::string reason;                // on failure: "no such host", or the system's own words
};

// All IPv4 and IPv6 addresses of `host` from the system resolver, one per address.
Resolution resolveHost(std::string_view host);

// The failure reason for a resolver error code: "no such host" when the name does not exist
// or has no addresses, otherwise the resolver's name and the system's message.
std::string resolverReason(int error);

}  // namespace netcheck
