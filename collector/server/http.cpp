// Requests as plain values.
#include "server/http.h"

#include "text/url.h"

namespace netcheck::collector {
namespace {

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

std::pair<std::string, std::string> splitTarget(std::string_view target) {
    if (!target.starts_with('/')) {
        if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
            target.remove_prefix(scheme + 3);
            const std::size_t path = target.find_first_of("/?");
            target = path == std::string_view::npos ? std::string_view() : target.substr(path);
        }
    }
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    return {std::string(path.empty() ? std::string_view("/") : path), std::string(query)};
}

std::string formValue(std::string_view form, std::string_view name) {
    while (!form.empty()) {
        const std::size_t amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (percentDecoded(pair.substr(0, equals), true) == name)
            return equals == std::string_view::npos ? ""
                                                    : percentDecoded(pair.substr(equals + 1), true);
        if (amp == std::string_view::npos) break;
        form.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace netcheck::collector
