// UTF-8 decoding and encoding, strict: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace netcheck {

struct Utf8Char {
    char32_t codePoint;  // U+FFFD when !valid
    std::size_t length;  // bytes taken; 1 for a byte that begins no valid sequence
    bool valid;
};

// The character that starts at text[pos]; pos must be inside text.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

void appendUtf8(std::string& out, char32_t codePoint);

// Whether the whole text is UTF-8 by the rules above.
bool validUtf8(std::string_view text);

// The length of `prefix`, the first bytes of a longer text, without a character that it cuts:
// a lead byte at its end followed only by continuation bytes, fewer than the lead announces.
// Bytes that are not UTF-8 are no character and are never cut off.
std::size_t wholeCharactersLength(std::string_view prefix);

}  // namespace netcheck
