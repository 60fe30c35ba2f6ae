// WinHTTP sessions: the protocols, HTTP/2 and gzip they ask for, and every limit they set.
#include "platform/winhttp_session.h"

#include <vector>

#include "build_config.h"
#include "platform/winhttp_limits.h"

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
// These fallbacks let the code build against SDK headers that lack the names; whether the running
// system accepts an option shows in what WinHttpSetOption returns.
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif
#ifndef WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL
#define WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL 133
#define WINHTTP_PROTOCOL_FLAG_HTTP2 0x1
#endif
#ifndef WINHTTP_OPTION_DECOMPRESSION
#define WINHTTP_OPTION_DECOMPRESSION 118
#define WINHTTP_DECOMPRESSION_FLAG_GZIP 0x00000001
#endif

namespace netcheck {
namespace {

std::mutex sessionsLock;
// Guarded by sessionsLock. Holds at most one session for a given proxy text, since sessionFor
// searches and adds under one hold of the lock.
std::vector<std::shared_ptr<Session>> sessions;

}  // namespace

// Every time limit of WinHTTP's own, set on a session or a request (winhttp_limits.h).
void setTimeouts(HINTERNET h, std::optional<std::chrono::milliseconds> timeLeft) {
    const WinHttpTimeouts t = winHttpTimeouts(timeLeft);
    WinHttpSetTimeouts(h, t.resolve, t.connect, t.send, t.receive);
    // WinHttpSetTimeouts covers four limits; the wait for the response is an option of its own,
    // passed by address as a DWORD. With 1200 ms left, send, receive and this wait all get 1200.
    DWORD response = t.receiveResponse;
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
}

std::shared_ptr<Session> sessionFor(const std::string& proxy) {
    const std::lock_guard<std::mutex> guard(sessionsLock);
    for (const auto& s : sessions)
        if (s->proxy == proxy) return s;
    auto session = std::make_shared<Session>();
    session->proxy = proxy;
    const std::wstring agent = wide(userAgent), name = wide(proxy);
    // The session is asynchronous in both cases: the outcome of a request's call arrives in
    // onStatus, which wakes waitForStep.
    session->handle.reset(
        proxy.empty()
            ? WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
            : WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    const HINTERNET h = session->handle.h;
    // A failed open is not stored, so the next request for this proxy tries again.
    if (!h) return nullptr;
    // Windows 7 offers TLS 1.2 only when asked; TLS 1.3 where the system has it.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    // A system that does not know TLS 1.3 refuses the whole mask, so TLS 1.2 is then set by
    // itself.
    if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
    // The result is kept because it tells whether a gzip body still has to go through
    // GunzipStream.
    session->systemGzip = WinHttpSetOption(h, WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof gzip);
    setTimeouts(h, std::nullopt);  // each request sets its own again
    sessions.push_back(session);
    return session;
}

void closeSessions() {
    const std::lock_guard<std::mutex> guard(sessionsLock);
    // Drops the list's references. A session's handle closes with its last holder, and a later
    // sessionFor opens a new session.
    sessions.clear();
}

}  // namespace netcheck
