// Requests as plain values.
#include "server/http.h"

#include <ostream>  // before Beast's status header, which needs it

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "text/url.h"

namespace netcheck::collector {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

void appendFieldText(std::string& out, std::string_view text) {
    for (const char c : text) out += c == '\r' || c == '\n' ? ' ' : c;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    appendFieldText(out, name);
    out += ": ";
    appendFieldText(out, value);
    out += "\r\n";
}

}  // namespace

std::string responseHead(const HttpResponse& response, std::size_t bodySize, bool keepAlive,
                         const char* strictTransportSecurity) {
    const auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(response.status));
    std::string head;
    head.reserve(128 + 64 * response.headers.size());
    head += "HTTP/1.1 ";
    char digits[24];
    head.append(digits, std::to_chars(digits, digits + sizeof digits, response.status).ptr);
    head += ' ';
    head.append(reason.data(), reason.size());
    head += "\r\n";
    for (const auto& [name, value] : response.headers) appendField(head, name, value);
    if (strictTransportSecurity)
        appendField(head, "Strict-Transport-Security", strictTransportSecurity);
    head += "Content-Length: ";
    head.append(digits, std::to_chars(digits, digits + sizeof digits, bodySize).ptr);
    head += "\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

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
