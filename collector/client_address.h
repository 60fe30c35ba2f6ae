// Whose address a request comes from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck::collector {

// The client's address as text. The direct peer is the client, unless the peer is one of the
// trusted proxies: then X-Forwarded-For is read from its right end, and the first address
// that is not a trusted proxy is the client. A header that does not hold addresses is
// ignored. Addresses are compared and written as address text (IPv4-mapped as IPv4).
std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies);

// `text` as address text, or "" when it is no IP address.
std::string canonicalAddress(std::string_view text);

}  // namespace netcheck::collector
