// WinHTTP sessions, one for direct requests and one for each proxy, each holding its
// connections for reuse.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/winhttp_steps.h"

namespace netcheck {

// A session holds its connections for reuse. Its proxy is fixed when it opens, so there is one
// session for direct requests and one for each proxy a request has gone through. A request's
// thread holds its session as long as it runs, which may be past the end of the client.
struct Session {
    std::string proxy;  // "host:port" (WinHTTP takes it without a scheme), or "" for direct
    InternetHandle handle;
    bool systemGzip = false;  // WinHTTP decodes gzip itself (Windows 8.1 and later)
};

// The session for requests through `proxy` ("host:port", or "" for direct), opened at its
// first use; nullptr when WinHTTP cannot open it.
std::shared_ptr<Session> sessionFor(const std::string& proxy);

// Every time limit of WinHTTP's own, set on a session or a request (winhttp_limits.h).
void setTimeouts(HINTERNET h, std::optional<std::chrono::milliseconds> timeLeft);

// Lets go of every session; a request's thread that still runs keeps its own until it ends.
void closeSessions();

}  // namespace netcheck
