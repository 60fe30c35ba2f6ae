// Request targets and answer heads.
#include "server/http.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>  // before Beast's status header, which needs it

namespace netcheck::collector {
namespace {

// Writes the status line and header that go out before an answer's body, and cuts a request target
// into path and query. responseHead sends each given field through appendField, which passes both
// name and value through appendFieldText; a CR or LF there becomes a space, so "a\r\nb" goes out
// as "a  b" and a line ends only where the code here ends it. splitTarget stands apart from them,
// and none of these functions keeps state between calls.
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
    // Holds the status first and the body size later; 24 bytes leave room for the 20 digits of the
    // largest 64-bit size. to_chars writes no terminator, so each append stops at the end pointer
    // it returns.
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

}  // namespace netcheck::collector
