// The JSON string form the report is sent in: compact, HTML-safe, broken UTF-8 made visible.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Appends `text` as a quoted JSON string. Quotation mark and backslash are escaped, as are
// control characters, "<", ">", "&", U+2028 and U+2029; each byte that is not part of a
// correctly encoded UTF-8 character becomes \ufffd. Everything else is copied as it is.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace netcheck
