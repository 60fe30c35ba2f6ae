// The time limits the WinHTTP backend hands to WinHTTP itself, worked out apart from any
// Windows header so that a test can check them.
//
// WinHTTP's defaults differ between systems (the wait for an answer is 90 s on Windows and
// unlimited under Wine), so every one of its limits is set on every request. Connecting gets
// 30 s for the name lookup and 30 s for the TCP connect, with our own watch keeping the two
// to 30 s together and the TLS handshake to 10 s (WinHTTP has no limit of its own for the
// handshake alone). Once connected, a request without an overall limit (the upload) waits for
// its answer and reads it without any limit. A request with an overall limit (the public
// address) is kept to it by our own deadline; WinHTTP is told the time that is left as well,
// so that a call of its that blocks on a silent connection ends by itself too.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/https_rules.h"

namespace netcheck {

// WinHttpSetTimeouts takes 0 as "no limit"; WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT takes
// INFINITE.
inline constexpr int winHttpTimeoutNone = 0;
inline constexpr std::uint32_t winHttpResponseTimeoutNone = 0xFFFFFFFF;

// Name lookup and TCP connect, each: the connect limit.
inline constexpr std::chrono::milliseconds winHttpResolveLimit = connectLimit;
inline constexpr std::chrono::milliseconds winHttpConnectLimit = connectLimit;

// The values for one request, in milliseconds, as WinHttpSetTimeouts (resolve, connect,
// send, receive) and WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT take them.
struct WinHttpTimeouts {
    int resolve = winHttpTimeoutNone;
    int connect = winHttpTimeoutNone;
    int send = winHttpTimeoutNone;
    int receive = winHttpTimeoutNone;
    std::uint32_t receiveResponse = winHttpResponseTimeoutNone;
};

// `timeLeft`: what remains of the request's overall limit, or none for a request without one.
inline WinHttpTimeouts winHttpTimeouts(std::optional<std::chrono::milliseconds> timeLeft) {
    WinHttpTimeouts t;
    t.resolve = static_cast<int>(winHttpResolveLimit.count());
    t.connect = static_cast<int>(winHttpConnectLimit.count());
    if (!timeLeft) return t;
    // At least a millisecond: 0 would mean no limit at all.
    const int left =
        static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeLeft->count(), 1));
    t.resolve = std::min(t.resolve, left);
    t.connect = std::min(t.connect, left);
    t.send = left;
    t.receive = left;
    t.receiveResponse = static_cast<std::uint32_t>(left);
    return t;
}

}  // namespace netcheck
