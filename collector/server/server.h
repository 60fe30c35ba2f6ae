// The collector's edge: accepting, TLS, deadlines and limits while reading, keep-alive, the
// access log, graceful stop and reload.
#pragma once

#include "routes.h"
#include "store/store_pool.h"

namespace netcheck::collector {

// How long a client may take, and how much it may send.
inline constexpr std::chrono::seconds headerDeadline{10};   // TLS handshake and whole header
inline constexpr std::chrono::seconds bodyDeadline{30};     // the whole body
inline constexpr std::chrono::seconds idleDeadline{15};     // between keep-alive requests
inline constexpr std::chrono::seconds streamDeadline{300};  // a whole CSV export
inline constexpr std::chrono::seconds stopGrace{10};        // for requests in flight at a stop
inline constexpr std::size_t headerLimit = 16 * 1024;
inline constexpr std::size_t fieldLimit = 100;
inline constexpr int listenBacklog = 1024;

// Serves until SIGTERM or SIGINT, then lets the requests in flight finish (for up to
// stopGrace); SIGHUP reloads the certificate, the key, the token file and the carrier ranges,
// keeping what it had when one of them is unusable. False, with `error`, when the start fails.
bool serve(const Settings& settings, Endpoints& endpoints, StorePool& pool, std::string& error);

}  // namespace netcheck::collector
