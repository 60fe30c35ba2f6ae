// A request and an answer as the endpoints see them: plain values, whatever carried them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck::collector {

struct HttpRequest {
    std::string method;
    std::string path;   // the target's path, also when the target came in absolute form
    std::string query;  // after "?", undecoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;    // the direct peer's address text
    std::string client;  // the peer, or behind a trusted proxy the address it forwards for

    // The first value of a header (names compare without regard to case); "" when absent.
    std::string header(std::string_view name) const;
    // Every value of a header, in the order the lines came.
    std::vector<std::string> headerValues(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool quiet = false;  // kept out of the access log unless it is an error
};

// The status line and header of an answer with a body of `bodySize` bytes, ready to send
// before the body: its fields as given (a CR or LF in one made a space, so no field can start
// another), then Strict-Transport-Security when over TLS, the Content-Length and, when the
// connection ends after it, "Connection: close".
std::string responseHead(const HttpResponse& response, std::size_t bodySize, bool keepAlive,
                         const char* strictTransportSecurity);

// The path and query of a request target in origin form ("/a?b") or absolute form
// ("http://host/a?b", RFC 9112 section 3.2.2, whose authority is not checked).
std::pair<std::string, std::string> splitTarget(std::string_view target);

// The value of `name` in a query or form text ("a=1&b=2"), percent- and plus-decoded; ""
// when absent.
std::string formValue(std::string_view form, std::string_view name);

}  // namespace netcheck::collector
