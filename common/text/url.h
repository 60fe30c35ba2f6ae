// The parts of https URLs that the HTTPS clients need, and references resolved against them.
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

// "host", "host:port", "[v6]" or "[v6]:port" as the host (without brackets) and the port
// text ("" where none is given); empty when a bracket is not closed or not followed by ":".
struct HostAndPort {
    std::string host;
    std::string_view port;
};
std::optional<HostAndPort> splitHostAndPort(std::string_view authority);

// "%XX" as the byte it stands for (and "+" as a space where `plusIsSpace`, as in a form); a
// "%" not followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view text, bool plusIsSpace = false);

// A port number from 1 to 65535 written in decimal digits.
std::optional<int> parsePort(std::string_view digits);

// The absolute URL a Location header value names, read against the URL it came from as
// RFC 3986 (section 5) resolves a reference: a scheme only before the first "/", "?" or
// "#"; "//host" keeps the base's scheme; dot segments removed; the fragment dropped. Bytes
// that may not stand in a URL (controls, space, non-ASCII) are percent-encoded.
std::string resolveLocation(std::string_view base, std::string_view location);

}  // namespace netcheck
