// White space as the dialogue understands it, and trimming by it.
#pragma once

#include <string_view>

namespace netcheck {

// Tab, line feed, vertical tab, form feed, carriage return, space, and the Unicode spaces
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhiteSpace(char32_t c);

// `text` without leading and trailing white space. A byte that begins no valid UTF-8
// character is not white space.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace netcheck
