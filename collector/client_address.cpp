// Whose address a request comes from.
#include "client_address.h"

#include <algorithm>

#include "text/address.h"

namespace netcheck::collector {

// Parsing and writing the address again gives each one a single spelling, which is what lets
// clientAddress compare addresses as plain strings.
std::string canonicalAddress(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (const auto v4 = parseIPv4(text)) return ipv4Text(*v4);
    if (const auto v6 = parseIPv6(text)) return ipv6Text(*v6);
    return {};
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
    // The comparison is textual, so the entries of `trustedProxies` must already be in the form
    // canonicalAddress writes.
    const auto trusted = [&](const std::string& address) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), address) !=
               trustedProxies.end();
    };
    std::string client = canonicalAddress(peer);
    if (!trusted(client) || forwardedFor.empty()) return client;
    std::vector<std::string> hops;
    for (std::size_t start = 0;;) {
        const std::size_t comma = forwardedFor.find(',', start);
        // For the last hop `comma` is npos, and substr cuts the oversized length at the end of the
        // text.
        const std::string hop = canonicalAddress(forwardedFor.substr(start, comma - start));
        if (hop.empty()) return client;  // not a list of addresses: ignored
        hops.push_back(hop);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // If the header is "A, B, P" and only P is trusted, the client is B and A is never looked at.
    // When every hop is trusted, the leftmost one remains.
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        client = *hop;
        if (!trusted(client)) break;
    }
    return client;
}

}  // namespace netcheck::collector
