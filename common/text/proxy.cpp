// Proxy selection and proxy settings.
#include "text/proxy.h"

#include <optional>
#include <utility>

#include "text/address.h"
#include "text/url.h"

namespace netcheck {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An address as 16 bytes, IPv4 in its mapped form, so one comparison serves both.
std::optional<IPv6Bytes> addressOf(std::string_view text) {
    if (const auto v4 = parseIPv4(text)) {
        IPv6Bytes a{};
        a[10] = a[11] = 0xFF;
        std::copy(v4->begin(), v4->end(), a.begin() + 12);
        return a;
    }
    return parseIPv6(text);
}

bool inRange(const IPv6Bytes& address, const IPv6Bytes& network, int bits) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
        if ((address[i] & mask) != (network[i] & mask)) return false;
    }
    return true;
}

// A name without the one trailing dot that makes it absolute: "example.org." is
// "example.org".
std::string_view withoutTrailingDot(std::string_view name) {
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return name;
}

// An entry's ":port", split off: the entry without it, and the port (0 where none is given,
// -1 where what follows the colon is no port). A bare IPv6 address has colons of its own and
// no port; one in brackets may carry a port after the bracket, as may a CIDR range after its
// prefix length.
std::pair<std::string_view, int> splitEntryPort(std::string_view entry) {
    std::size_t colon = std::string_view::npos;
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':')
            colon = close + 1;
    } else if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
        colon = entry.find(':', slash);
    } else if (entry.find(':') == entry.rfind(':')) {
        colon = entry.find(':');
    }
    if (colon == std::string_view::npos) return {entry, 0};
    const auto port = parsePort(entry.substr(colon + 1));
    return {entry.substr(0, colon), port ? *port : -1};
}

bool matches(std::string_view host, int port, const std::optional<IPv6Bytes>& hostAddress,
             std::string_view fullEntry) {
    const auto [entry, entryPort] = splitEntryPort(fullEntry);
    if (entryPort < 0 || (entryPort > 0 && entryPort != port)) return false;
    if (entry == "*") return true;
    if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
        std::string_view networkText = entry.substr(0, slash);
        if (networkText.starts_with('[') && networkText.ends_with(']'))
            networkText = networkText.substr(1, networkText.size() - 2);
        const auto network = addressOf(networkText);
        const std::string_view lengthText = entry.substr(slash + 1);
        int bits = 0;
        for (char c : lengthText) {
            if (c < '0' || c > '9' || bits > 128) return false;
            bits = bits * 10 + (c - '0');
        }
        if (!network || !hostAddress || lengthText.empty()) return false;
        const bool v4 = parseIPv4(networkText).has_value();
        if (v4 ? bits > 32 : bits > 128) return false;
        return inRange(*hostAddress, *network, v4 ? bits + 96 : bits);
    }
    std::string_view name = entry;
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    if (const auto address = addressOf(name)) return hostAddress && *hostAddress == *address;
    // "*.example.org" and ".example.org" both stand for example.org and the hosts under it.
    if (name.starts_with("*.")) name.remove_prefix(1);
    while (name.starts_with('.')) name.remove_prefix(1);
    name = withoutTrailingDot(name);
    if (name.empty() || hostAddress) return false;
    host = withoutTrailingDot(host);
    if (equalNoCase(host, name)) return true;
    return host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
           equalNoCase(host.substr(host.size() - name.size()), name);
}

}  // namespace

std::string proxyFor(std::string_view host, int port, std::string_view proxy,
                     std::string_view noProxy) {
    if (proxy.empty()) return {};
    const auto hostAddress = addressOf(host);
    if (equalNoCase(host, "localhost") || equalNoCase(host, "localhost.")) return {};
    if (hostAddress) {
        constexpr IPv6Bytes loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const IPv6Bytes loopback4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 0};
        if (*hostAddress == loopback6 || inRange(*hostAddress, loopback4, 104)) return {};
    }
    while (!noProxy.empty()) {
        const std::size_t comma = noProxy.find(',');
        if (matches(host, port, hostAddress, trim(noProxy.substr(0, comma)))) return {};
        if (comma == std::string_view::npos) break;
        noProxy.remove_prefix(comma + 1);
    }
    return std::string(proxy);
}

namespace {

int defaultProxyPort(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 1080;  // the SOCKS port
}

}  // namespace

std::string ProxySetting::hostAndPort() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ProxySetting> parseProxySetting(std::string_view setting) {
    ProxySetting p;
    p.scheme = "http";
    // A scheme is letters, digits, "+", "-" and "." after a letter; anything else before "://"
    // is part of the credentials.
    if (const std::size_t colon = setting.find("://");
        colon != std::string_view::npos && colon > 0 && (setting[0] | 0x20) >= 'a' &&
        (setting[0] | 0x20) <= 'z' &&
        setting.substr(0, colon).find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.") ==
            std::string_view::npos) {
        p.scheme.clear();
        for (char c : setting.substr(0, colon)) p.scheme += lower(c);
        setting.remove_prefix(colon + 3);
    }
    // The credentials end at the last "@": a "/", "?" or "#" in a password left unencoded
    // still belongs to it.
    if (const std::size_t at = setting.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = setting.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        p.user = percentDecoded(userinfo.substr(0, colon));
        if (colon != std::string_view::npos)
            p.password = percentDecoded(userinfo.substr(colon + 1));
        if (p.user.find('\0') != std::string::npos || p.password.find('\0') != std::string::npos)
            return std::nullopt;  // a NUL would cut the credentials short unseen
        p.hasCredentials = true;
        setting.remove_prefix(at + 1);
    }
    const std::string_view authority = setting.substr(0, setting.find_first_of("/?#"));
    auto hostAndPort = splitHostAndPort(authority);
    if (!hostAndPort || hostAndPort->host.empty()) return std::nullopt;
    p.host = std::move(hostAndPort->host);
    p.port = defaultProxyPort(p.scheme);
    if (!hostAndPort->port.empty()) {
        const auto port = parsePort(hostAndPort->port);
        if (!port) return std::nullopt;
        p.port = *port;
    }
    return p;
}

}  // namespace netcheck
