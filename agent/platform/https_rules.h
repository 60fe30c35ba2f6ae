// The rules both HTTPS backends keep, whatever their client would do by itself.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/https.h"
#include "text/proxy.h"
#include "text/utf8.h"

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

// The GET's body is read only as far as its first JSON value (text/json_scan.h): the transfer
// ends as soon as that value is whole, and whatever would have followed (more bytes, a stall,
// a reset, a short Content-Length, a gzip stream that does not end well) is never waited for.
// The POST's error text is read to its end.
inline bool readsFirstValueOnly(BodyWanted wanted) {
    return wanted == BodyWanted::onlyOn200;
}

inline constexpr const char* noFirstValue =
    "the body does not begin with a JSON value that ends within 64 KiB";

// A body that breaks off once its answer's headers are complete: the POST's error text is
// shown as far as it arrived, while the GET's address cannot be read from a first value that
// never ended.
inline bool keepsBodyCutShort(BodyWanted wanted) {
    return wanted == BodyWanted::unless200;
}

// The POST's error text is read to its end however long it is, but only its first 1 MiB is
// kept for the message, cut where a character ends; the rest is dropped as it arrives. Every
// refusal text and error page a service really sends is far shorter, and is kept whole.
inline constexpr std::size_t keptErrorTextLimit = 1 << 20;

struct KeptText {
    std::string text;
    bool full = false;  // the limit was reached: nothing more is kept

    void take(std::string_view piece) {
        if (full) return;
        const std::size_t room = keptErrorTextLimit - text.size();
        if (piece.size() <= room) {
            text.append(piece);
            return;
        }
        text.append(piece.substr(0, room));
        text.resize(wholeCharactersLength(text));
        full = true;
    }
};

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

// The proxy for one request to `host` on `port`, as a backend that speaks `schemes` can use it:
// none for a direct connection, else the parsed setting, or `error` when the setting cannot be
// used. The cause never repeats the setting, which may hold a password.
struct ProxyChoice {
    std::optional<ProxySetting> proxy;
    std::string error;
};

inline ProxyChoice chooseProxy(std::string_view host, int port, const ProxyEnvironment& environment,
                               std::span<const std::string_view> schemes) {
    const std::string setting = proxyFor(host, port, environment.proxy, environment.noProxy);
    if (setting.empty()) return {};
    auto proxy = parseProxySetting(setting);
    if (!proxy) return {std::nullopt, "the proxy setting names no usable host and port"};
    for (std::string_view scheme : schemes)
        if (proxy->scheme == scheme) return {std::move(proxy), {}};
    return {std::nullopt, "unsupported proxy scheme \"" + proxy->scheme + "\""};
}

}  // namespace netcheck
