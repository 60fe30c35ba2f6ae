// Requests as plain values: their header fields and their forms.
#include "http/message.h"

#include "text/url.h"

namespace netcheck::collector {
namespace {

// Finds header fields and form values by scanning in arrival order: header and formValue stop at
// the first match, headerValues collects them all. Header names match here by setting bit 0x20 on
// both sides, so 'H' (0x48) equals 'h' (0x68).
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalNoCase(n, name)) return v;
    return {};
}

std::vector<std::string> HttpRequest::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
        if (equalNoCase(n, name)) values.push_back(v);
    return values;
}

std::string formValue(std::string_view form, std::string_view name) {
    while (!form.empty()) {
        const std::size_t amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        const std::size_t equals = pair.find('=');
        // Splitting comes before decoding, so an encoded %26 stays inside its value, and "%61=1"
        // still answers to "a". A bare "a" gives "", as absence does.
        if (percentDecoded(pair.substr(0, equals), true) == name)
            return equals == std::string_view::npos ? ""
                                                    : percentDecoded(pair.substr(equals + 1), true);
        if (amp == std::string_view::npos) break;
        form.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace netcheck::collector
