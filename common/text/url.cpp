// URL splitting and reference resolution.
#include "text/url.h"

namespace netcheck {
namespace {

// Takes URLs apart and resolves references on string views. splitUrl cuts out the authority and
// hands it to splitHostAndPort and parsePort. resolveLocation parses both texts with
// parseReference, picks each component from one or the other, cleans the path with merge and
// removeDotSegments, and joins the parts through appendEncoded. The views in a Reference point
// into the text it was parsed from, which must outlive it.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A URI reference in the five components of RFC 3986, section 3. An absent component and an
// empty one differ ("?" is an empty query, no "?" is none).
struct Reference {
    std::optional<std::string_view> scheme, authority, query;
    std::string_view path;
};

// RFC 3986, appendix B, with the scheme checked against its grammar (section 3.1).
Reference parseReference(std::string_view text) {
    Reference r;
    // The fragment goes first, so that a ":", "/" or "?" inside it is not taken for a delimiter.
    text = text.substr(0, text.find('#'));
    const std::size_t colon = text.find(':');
    // A colon after the first "/" or "?" belongs to the path or query: "a/b:c" has no scheme. With
    // neither present, find_first_of gives npos, and a found colon is below that.
    if (colon != std::string_view::npos && colon > 0 && colon < text.find_first_of("/?") &&
        isAlpha(text[0]) &&
        text.substr(0, colon).find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
            "0123456789+-.") == std::string_view::npos) {
        r.scheme = text.substr(0, colon);
        text.remove_prefix(colon + 1);
    }
    if (text.starts_with("//")) {
        const std::size_t end = text.find_first_of("/?", 2);
        // The view starts at 2, hence the count of end - 2: for "//h/p", end is 3 and the
        // authority is "h".
        r.authority = text.substr(2, end == std::string_view::npos ? end : end - 2);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    const std::size_t question = text.find('?');
    r.path = text.substr(0, question);
    if (question != std::string_view::npos) r.query = text.substr(question + 1);
    return r;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Two of the three characters go; the second slash stays to open the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Drops the last segment together with its slash. For "/a/b/../c", out is "/a/b" here
            // and becomes "/a", and the remaining "/c" makes "/a/c". With out already empty
            // nothing is dropped, so ".." cannot climb above the root.
            const std::size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 to skip the slash that opens this segment; the slash that
            // ends it is left for the next pass.
            const std::size_t next = in.find('/', 1);
            out += in.substr(0, next);
            in.remove_prefix(next == std::string_view::npos ? in.size() : next);
        }
    }
    return out;
}

// RFC 3986, section 5.2.3.
std::string merge(const Reference& base, std::string_view path) {
    std::string merged;
    if (base.authority && base.path.empty()) {
        merged = '/';
    } else {
        const std::size_t slash = base.path.rfind('/');
        // The base's last segment is replaced: "/a/b" merged with "c" gives "/a/c".
        merged = base.path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
    }
    merged += path;
    return merged;
}

// Works byte by byte, so a two-byte character such as C3 A9 becomes "%C3%A9". A "%" is copied
// unchanged, which keeps escapes already in the text from being encoded twice.
void appendEncoded(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and index hex out of bounds.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentDecoded(std::string_view text, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (plusIsSpace && text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
                   hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            // The digits are skipped here and the "%" by the loop, so decoded output is not
            // decoded again: "%2541" gives "%41".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The host is copied, but the port is a view into authority and is valid only as long as that
// text.
std::optional<HostAndPort> splitHostAndPort(std::string_view authority) {
    HostAndPort result;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        result.host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) result.port = after.substr(1);
    } else {
        const std::size_t colon = authority.rfind(':');
        result.host = authority.substr(0, colon);
        // "h:" leaves the port as empty as "h" does, and splitUrl then keeps the scheme's default.
        if (colon != std::string_view::npos) result.port = authority.substr(colon + 1);
    }
    return result;
}

std::optional<int> parsePort(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    int value = 0;
    for (const char c : digits) {
        // Testing value before adding a digit keeps it at 655359 or less, so a long run of digits
        // cannot overflow int.
        if (c < '0' || c > '9' || value > 65535) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // The last digit is added after the loop's own test, so "70000" is caught only here.
    if (value == 0 || value > 65535) return std::nullopt;
    return value;
}

std::optional<UrlParts> splitUrl(std::string_view url) {
    UrlParts parts;
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    for (char c : url.substr(0, colon)) parts.scheme += lower(c);
    if (parts.scheme != "https" && parts.scheme != "http") return std::nullopt;
    url.remove_prefix(colon + 3);

    const std::size_t end = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest.front() != '/') parts.target = '/';
    parts.target += rest;

    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    auto hostAndPort = splitHostAndPort(authority);
    if (!hostAndPort || hostAndPort->host.empty()) return std::nullopt;
    parts.host = std::move(hostAndPort->host);
    parts.port = parts.scheme == "https" ? 443 : 80;
    if (!hostAndPort->port.empty()) {
        const auto port = parsePort(hostAndPort->port);
        if (!port) return std::nullopt;
        parts.port = *port;
    }
    return parts;
}

// RFC 3986, section 5.2.2, without the fragment.
std::string resolveLocation(std::string_view baseText, std::string_view location) {
    const Reference base = parseReference(baseText);
    const Reference ref = parseReference(location);
    Reference target;
    // The cleaned path is new text, so it needs a string that owns it, while the other components
    // stay views.
    std::string path;
    if (ref.scheme) {
        target = ref;
        path = removeDotSegments(ref.path);
    } else {
        target.scheme = base.scheme;
        if (ref.authority) {
            target.authority = ref.authority;
            path = removeDotSegments(ref.path);
            target.query = ref.query;
        } else {
            target.authority = base.authority;
            if (ref.path.empty()) {
                path = base.path;
                // The test is for presence, not content: a reference of "?" replaces the base's
                // query with an empty one.
                target.query = ref.query ? ref.query : base.query;
            } else {
                // The temporary string lives until this statement ends, long enough for
                // removeDotSegments, which returns a string of its own.
                path = removeDotSegments(ref.path.starts_with('/') ? std::string(ref.path)
                                                                   : merge(base, ref.path));
                target.query = ref.query;
            }
        }
    }

    std::string out;
    if (target.scheme) {
        out += *target.scheme;
        out += ':';
    }
    if (target.authority) {
        out += "//";
        appendEncoded(out, *target.authority);
    }
    appendEncoded(out, path);
    if (target.query) {
        out += '?';
        appendEncoded(out, *target.query);
    }
    return out;
}

}  // namespace netcheck
