// UTF-8 decoding and encoding.
#include "text/utf8.h"

namespace netcheck {

// Reads and writes UTF-8 one character at a time. decodeUtf8 narrows the second byte's range by
// the lead byte and reports a failure as a step of one byte, so a loop over the text still
// advances and resumes at the very next byte. validUtf8 stops at the first failure, while
// wholeCharactersLength looks only at the end of its text.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
    constexpr Utf8Char invalid{U'\uFFFD', 1, false};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t cp;
    // C0 and C1 could begin only overlong forms of ASCII, so they end up as invalid.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;   // overlong
        if (b0 == 0xED) high = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;   // overlong
        if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return invalid;
    }
    // Must come before the reads below, which do not check bounds themselves.
    if (left < length) return invalid;
    const unsigned char b1 = byte(1);
    if (b1 < low || b1 > high) return invalid;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b1 & 0x3F);
    for (std::size_t i = 2; i < length; ++i) {
        const unsigned char b = byte(i);
        if ((b & 0xC0) != 0x80) return invalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, length, true};
}

// Does not check cp; utf16ToUtf8 replaces lone surrogates before calling.
void appendUtf8(std::string& out, char32_t cp) {
    const auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6)), put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18)), put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
    }
}

bool validUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = decodeUtf8(text, at);
        if (!c.valid) return false;
        at += c.length;
    }
    return true;
}

std::size_t wholeCharactersLength(std::string_view prefix) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(prefix[i]); };
    const std::size_t size = prefix.size();
    // Steps back over at most three continuation bytes, the most one character can have.
    std::size_t at = size;
    while (at > 0 && size - at < 3 && (byte(at - 1) & 0xC0) == 0x80) --at;
    if (at == 0) return size;
    const unsigned char lead = byte(at - 1);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    // For "a" followed by E2 82, the lead is at 1 and announces 3 bytes; 4 exceeds the size of 3,
    // so 1 is returned. A length of 0 never exceeds it, so nothing is cut.
    return at - 1 + length > size ? at - 1 : size;
}

}  // namespace netcheck
