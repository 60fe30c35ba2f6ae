// The parts of https URLs that the HTTPS clients need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // without brackets for IPv6
    int port = 0;        // the scheme's default when none is given
    std::string target;  // path and query, at least "/"
};

// An absolute http or https URL in its parts; empty when it is not one.
std::optional<UrlParts> splitUrl(std::string_view url);

// The absolute URL a Location header value names, read against the URL it came from.
std::string resolveLocation(std::string_view base, std::string_view location);

}  // namespace netcheck
