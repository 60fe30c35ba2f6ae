// Whose address a request comes from.
#include "rules/client_address.h"

#include <algorithm>

#include "text/address.h"

namespace netcheck::collector {

// Brings address text into one canonical spelling, and on that builds range membership, share keys
// and the choice of the client behind proxies. Client and hop addresses are trimmed and rewritten
// here first. Addresses and ranges are then compared as 16 bytes, so one prefix comparison serves
// IPv4 and IPv6 alike. Empty text means no address throughout.
std::string canonicalAddress(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (const auto v4 = parseIPv4(text)) return ipv4Text(*v4);
    if (const auto v6 = parseIPv6(text)) return ipv6Text(*v6);
    return {};
}

std::optional<Network> parseNetwork(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    Network n;
    int width = 128;
    if (const auto v4 = parseIPv4(address)) {
        n.base[10] = n.base[11] = 0xFF;
        std::copy(v4->begin(), v4->end(), n.base.begin() + 12);
        width = 32;
    } else if (const auto v6 = parseIPv6(address)) {
        n.base = *v6;
    } else {
        return std::nullopt;
    }
    int bits = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // At most three digits reach std::stoi, so it cannot overflow; a value such as 999 is then
        // refused against the width.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        bits = std::stoi(std::string(digits));
        if (bits > width) return std::nullopt;
    }
    n.bits = bits + (128 - width);
    return n;
}

namespace {

bool inNetwork(const IPv6Bytes& address, const Network& n) {
    int bits = n.bits;
    for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // With 108 bits, thirteen bytes are compared whole, then 4 bits remain and the mask is
        // 0xF0.
        const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
        if ((address[i] & mask) != (n.base[i] & mask)) return false;
    }
    return true;
}

}  // namespace

bool inNetworks(std::string_view address, const std::vector<Network>& networks) {
    const auto bytes = parseNetwork(canonicalAddress(address));
    return bytes && std::any_of(networks.begin(), networks.end(),
                                [&](const Network& n) { return inNetwork(bytes->base, n); });
}

std::string shareKey(std::string_view address) {
    const std::string text = canonicalAddress(address);
    if (text.empty() || hasIPv4Form(text)) return text;
    // Text that is neither empty nor IPv4 came from ipv6Text, so it parses again.
    IPv6Bytes prefix = *parseIPv6(text);
    std::fill(prefix.begin() + 8, prefix.end(), 0);
    return ipv6Text(prefix) + "/64";
}

std::string clientAddress(std::string_view peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<Network>& trustedProxies) {
    std::string client = canonicalAddress(peer);
    if (trustedProxies.empty()) return client;
    const auto trusted = [&](const std::string& address) {
        const auto bytes = parseNetwork(address);
        return bytes && std::any_of(trustedProxies.begin(), trustedProxies.end(),
                                    [&](const Network& n) { return inNetwork(bytes->base, n); });
    };
    std::vector<std::string_view> hops;
    for (const std::string& line : forwardedFor)
        for (std::size_t start = 0;;) {
            const std::size_t comma = line.find(',', start);
            // After the last comma the count is huge, and substr cuts it to the line's end.
            hops.push_back(std::string_view(line).substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    for (auto hop = hops.rbegin(); hop != hops.rend() && trusted(client); ++hop) {
        const std::string address = canonicalAddress(*hop);
        if (address.empty()) break;
        client = address;
    }
    return client;
}

}  // namespace netcheck::collector
