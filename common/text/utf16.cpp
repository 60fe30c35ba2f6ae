// UTF-16 conversion.
#include "text/utf16.h"

#include "text/utf8.h"

namespace netcheck {

// Converts between UTF-8 and UTF-16 one character at a time, leaving the UTF-8 bytes to decodeUtf8
// and appendUtf8. consoleText builds on utf16ToUtf8 and adds the end-of-input signal.
std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = decodeUtf8(text, i);
        i += ch.length;
        if (ch.codePoint < 0x10000) {
            out.push_back(static_cast<char16_t>(ch.codePoint));
        } else {
            // Above U+FFFF the 20 bits left are split in two halves: U+1F600 gives 0xF600, then
            // D83D and DE00.
            const char32_t v = ch.codePoint - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // The ++i takes the low surrogate too, so the loop does not meet it again as a lone
            // one.
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[++i] - 0xDC00));
        } else if (u >= 0xD800 && u < 0xE000) {
            appendUtf8(out, U'\uFFFD');
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

ConsoleText consoleText(std::u16string_view typed, bool atLineStart) {
    // Text after the Ctrl-Z is dropped.
    if (atLineStart && !typed.empty() && typed.front() == u'\x1A') return {"", true};
    return {utf16ToUtf8(typed), false};
}

}  // namespace netcheck
