// What the edge makes of HTTP itself: a request target split, and an answer's head written out.
// The request and the answer as plain values stand below the edge and the endpoints alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.h"

namespace netcheck::collector {

// The status line and header of an answer with a body of `bodySize` bytes, ready to send
// before the body: its fields as given (a CR or LF in one made a space, so no field can start
// another), then Strict-Transport-Security when over TLS, the Content-Length and, when the
// connection ends after it, "Connection: close".
std::string responseHead(const HttpResponse& response, std::size_t bodySize, bool keepAlive,
                         const char* strictTransportSecurity);

// The path and query of a request target in origin form ("/a?b") or absolute form
// ("http://host/a?b", RFC 9112 section 3.2.2, whose authority is not checked).
std::pair<std::string, std::string> splitTarget(std::string_view target);

}  // namespace netcheck::collector
