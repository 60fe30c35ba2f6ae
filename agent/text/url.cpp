// URL splitting and Location resolution.
#include "text/url.h"

namespace netcheck {

std::optional<UrlParts> splitUrl(std::string_view url) {
    UrlParts parts;
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    for (char c : url.substr(0, colon))
        parts.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (parts.scheme != "https" && parts.scheme != "http") return std::nullopt;
    url.remove_prefix(colon + 3);

    // The authority ends at the first of these characters, so an '@' or ':' in the path or query
    // is not taken for part of it.
    const std::size_t end = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
    // The fragment is dropped, as it is not sent to a server.
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest.front() != '/') parts.target = '/';
    parts.target += rest;

    // User information before the last '@' is left out of the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view port;
    // An IPv6 host has colons of its own, so the closing bracket marks its end, and only a ":port"
    // may follow it.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = authority.substr(1, close - 1);
        if (authority.size() > close + 1) {
            if (authority[close + 1] != ':') return std::nullopt;
            port = authority.substr(close + 2);
        }
    } else {
        const std::size_t c = authority.rfind(':');
        parts.host = authority.substr(0, c);
        if (c != std::string_view::npos) port = authority.substr(c + 1);
    }
    if (parts.host.empty()) return std::nullopt;
    parts.port = parts.scheme == "https" ? 443 : 80;
    // An empty port, as in "host:", keeps the scheme's default.
    if (!port.empty()) {
        int value = 0;
        for (char c : port) {
            // Testing the value before it grows bounds it at 655359, so a long run of digits
            // cannot overflow the int. The check after the loop catches values such as 65536 that
            // pass the limit on the last digit.
            if (c < '0' || c > '9' || value > 65535) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        parts.port = value;
    }
    return parts;
}

std::string resolveLocation(std::string_view base, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return std::string(location);
    const std::size_t schemeEnd = base.find("://");
    if (schemeEnd == std::string_view::npos) return std::string(location);
    // Takes only the scheme from the base, with its colon: "https:" plus "//host/x".
    if (location.starts_with("//"))
        return std::string(base.substr(0, schemeEnd + 1)) + std::string(location);

    // The search starts behind "://", so the slashes there are not taken for the path.
    const std::size_t pathStart = base.find_first_of("/?#", schemeEnd + 3);
    const std::string_view origin = base.substr(0, pathStart);
    if (location.starts_with('/')) return std::string(origin) + std::string(location);

    std::string_view path = pathStart == std::string_view::npos ? "/" : base.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    // A query alone replaces the base's query and keeps its path: "/a/b?x" with "?y" gives
    // "/a/b?y".
    if (location.starts_with('?'))
        return std::string(origin) + std::string(path) + std::string(location);
    const std::string_view directory = path.substr(0, path.rfind('/') + 1);
    return std::string(origin) + std::string(directory.empty() ? "/" : directory) +
           std::string(location);
}

}  // namespace netcheck
