// The rules both HTTPS backends keep, whatever their client would do by itself.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https.h"

namespace netcheck {

// Connecting: 30 seconds to look up the name and open the TCP connection, then 10 seconds for
// the TLS handshake. Once the connection is up, neither applies.
enum class ConnectPhase { connecting, handshaking, connected };

inline constexpr std::chrono::seconds connectLimit{30};
inline constexpr std::chrono::seconds handshakeLimit{10};

// What to report when the current phase has lasted too long; nullptr while it has not.
inline const char* connectLimitStruck(ConnectPhase phase,
                                      std::chrono::steady_clock::duration inPhase) {
    if (phase == ConnectPhase::connecting && inPhase > connectLimit)
        return "connection not established within 30 seconds";
    if (phase == ConnectPhase::handshaking && inPhase > handshakeLimit)
        return "TLS handshake timeout";
    return nullptr;
}

// Redirects: ten requests in all, the first included; a tenth redirect answer is a failure.
inline constexpr int maxRequests = 10;
inline constexpr const char* tooManyRedirects = "stopped after 10 redirects";

// 301, 302, 303, 307 and 308 are followed when they name a Location.
inline bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// After 301, 302 and 303 the next request is a GET without body; 307 and 308 repeat it.
inline bool redirectBecomesGet(long status) {
    return status == 301 || status == 302 || status == 303;
}

// Which final answers have their body read: the GET reads a 200's only, the POST all others.
enum class BodyWanted { onlyOn200, unless200 };

inline bool bodyIsRead(BodyWanted wanted, long status) {
    return (status == 200) == (wanted == BodyWanted::onlyOn200);
}

// One request as each backend carries it out: a GET without postBody, else a POST of it
// (redirects may turn it into a GET), with an overall limit where one is given.
HttpsReply performRequest(std::string_view url, std::optional<std::string_view> postBody,
                          BodyWanted bodyWanted,
                          std::optional<std::chrono::milliseconds> overallLimit);

// The proxy settings, from the environment alone: HTTPS_PROXY else https_proxy, NO_PROXY else
// no_proxy (an empty variable counts as unset).
struct ProxyEnvironment {
    std::string proxy;
    std::string noProxy;
};

inline ProxyEnvironment proxyEnvironment() {
    const auto value = [](const char* name, const char* otherName) {
        for (const char* n : {name, otherName})
            if (const char* v = std::getenv(n); v && *v) return std::string(v);
        return std::string();
    };
    return {value("HTTPS_PROXY", "https_proxy"), value("NO_PROXY", "no_proxy")};
}

}  // namespace netcheck
