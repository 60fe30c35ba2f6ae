// Sockets and the system resolver.
#pragma once

#include <cstdint>
#include <optional>

#include "text/address.h"

namespace netcheck {

// The local address the system picks for a UDP socket connected to `remote`:`port`.
// Connecting a datagram socket sends nothing. Empty when the socket cannot be created or
// connected, or its local address cannot be read.
std::optional<IPv4Bytes> udpLocalAddress(const IPv4Bytes& remote, std::uint16_t port);

}  // namespace netcheck
