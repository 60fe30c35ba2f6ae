// Text made safe for a page and for a link: every text a report carries is untrusted.
#pragma once

#include <string>
#include <string_view>

namespace netcheck::collector {

// Text made safe for HTML element content and quoted attribute values.
std::string escapeHtml(std::string_view text);

// Text for use inside a URL query value.
std::string encodeQueryValue(std::string_view text);

// A path with query parameters given as "&name=value..." ("" for none).
std::string withQuery(std::string_view path, std::string_view parameters);

}  // namespace netcheck::collector
