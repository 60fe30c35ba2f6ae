// Trimming of white space.
#include "text/trim.h"

#include "text/utf8.h"

namespace netcheck {

// Finds the span from the first to the last character that is not white space in one forward pass.
// trimWhiteSpace has decodeUtf8 read each character, asks isWhiteSpace about the valid ones, and
// returns a view into the caller's text.
bool isWhiteSpace(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case U'\u0085':
        case U'\u00A0':
        case U'\u1680':
        case U'\u2028':
        case U'\u2029':
        case U'\u202F':
        case U'\u205F':
        case U'\u3000':
            return true;
        default:
            return c >= U'\u2000' && c <= U'\u200A';
    }
}

std::string_view trimWhiteSpace(std::string_view text) {
    // These start values leave empty or all-blank text with begin not below end, which yields an
    // empty view.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = decodeUtf8(text, i);
        if (!ch.valid || !isWhiteSpace(ch.codePoint)) {
            if (begin == text.size()) begin = i;
            end = i + ch.length;
        }
        i += ch.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace netcheck
