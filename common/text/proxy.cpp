// Proxy selection and proxy settings.
#include "text/proxy.h"

#include <optional>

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

bool matches(std::string_view host, const std::optional<IPv6Bytes>& hostAddress,
             std::string_view entry) {
    if (entry == "*") return true;
    if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
        const auto network = addressOf(entry.substr(0, slash));
        const std::string_view lengthText = entry.substr(slash + 1);
        int bits = 0;
        for (char c : lengthText) {
            if (c < '0' || c > '9' || bits > 128) return false;
            bits = bits * 10 + (c - '0');
        }
        if (!network || !hostAddress || lengthText.empty()) return false;
        const bool v4 = parseIPv4(entry.substr(0, slash)).has_value();
        if (v4 ? bits > 32 : bits > 128) return false;
        return inRange(*hostAddress, *network, v4 ? bits + 96 : bits);
    }
    if (entry.starts_with('[') && entry.find(']') != std::string_view::npos)
        entry = entry.substr(1, entry.find(']') - 1);
    if (const auto address = addressOf(entry)) return hostAddress && *hostAddress == *address;
    if (const std::size_t colon = entry.rfind(':'); colon != std::string_view::npos)
        entry = entry.substr(0, colon);  // a port
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) return false;
    if (equalNoCase(host, entry)) return true;
    return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
           equalNoCase(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

std::string proxyFor(std::string_view host, std::string_view proxy, std::string_view noProxy) {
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
        if (matches(host, hostAddress, trim(noProxy.substr(0, comma)))) return {};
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
