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

// The value of `name` in a query or form text ("a=1&b=2"), percent- and plus-decoded; ""
// when absent.
std::string formValue(std::string_view form, std::string_view name);

}  // namespace netcheck::collector
