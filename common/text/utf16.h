// UTF-16, for the Windows console and Windows' wide-character functions.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Each byte that is not part of a correctly encoded UTF-8 character becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// Each surrogate that is not part of a pair becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// What the console delivered, as UTF-8. Ctrl-Z (U+001A) typed at the start of a line means
// the end of input, as it does for console programs on Windows.
struct ConsoleText {
    std::string utf8;
    bool endOfInput = false;
};
ConsoleText consoleText(std::u16string_view typed, bool atLineStart);

}  // namespace netcheck
