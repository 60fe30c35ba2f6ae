// Text made safe for a page and for a link.
#include "dashboard/html.h"

#include <cstdio>

namespace netcheck::collector {

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Each character is replaced in a single pass, so the "&" of an entity just written is not
        // escaped again. Both kinds of quote are covered, whichever the attribute uses. Bytes of
        // UTF-8 text pass through unchanged.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string encodeQueryValue(std::string_view text) {
    std::string out;
    // The byte must be unsigned: a negative char would be widened and print as more than two hex
    // digits. A space becomes "%20", and a multibyte character is encoded byte by byte.
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string withQuery(std::string_view path, std::string_view parameters) {
    std::string link(path);
    // The leading "&" gives way to "?", so "/a" with "&x=1&y=2" becomes "/a?x=1&y=2".
    if (!parameters.empty()) (link += '?') += parameters.substr(1);
    return link;
}

}  // namespace netcheck::collector
