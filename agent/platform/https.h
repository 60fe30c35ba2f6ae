// The run's one HTTPS client. Both requests of a run go through it, so the second reuses
// the connection the first one opened.
//
// Every request verifies the server's certificate against the system's trust store, takes
// its proxy from HTTPS_PROXY (else https_proxy) and NO_PROXY (else no_proxy) and never
// proxies loopback hosts, limits name lookup and TCP connect to 30 s and the TLS handshake
// to 10 s, asks for gzip and decodes it, and follows redirects up to ten requests in all:
// after 301, 302 and 303 with a GET without body, after 307 and 308 with the same request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace netcheck {

struct HttpsReply {
    bool received = false;  // false: no answer came; `error` says why
    long status = 0;
    std::string body;   // read only where the caller asked for it
    std::string error;  // the client's own words for the failure
};

// GET with an overall limit covering everything up to the end of the body. The body is
// read only when the status is 200.
HttpsReply httpsGet(std::string_view url, std::chrono::milliseconds overallLimit);

// POST of a JSON body, with no overall limit. A 200 is final as soon as its headers end and
// its body is never read; any other status has its whole body read.
HttpsReply httpsPostJSON(std::string_view url, std::string_view json);

// Releases the client and the connections it holds; the end of the run calls this.
void closeHttpsClient();

}  // namespace netcheck
