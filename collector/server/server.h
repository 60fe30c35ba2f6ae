// The collector's edge: accepting, TLS, deadlines and limits while reading, keep-alive, the
// access log, graceful stop and reload.
#pragma once

#include "routes.h"
#include "store/store_pool.h"

namespace netcheck::collector {

// How long a client may take, and how much it may send.
inline constexpr std::chrono::seconds headerDeadline{10};  // TLS handshake and whole header
inline constexpr std::chrono::seconds bodyDeadline{30};    // the whole body
inline constexpr std::chrono::seconds idleDeadline{15};    // between keep-alive requests
// A streamed answer (a CSV export) keeps going while its client takes at least this much in
// every window of this length, and no single write waits longer than the window.
inline constexpr std::chrono::seconds streamWindow{30};
inline constexpr std::size_t streamWindowBytes = 30 * 1024;  // 1 KiB/s
// How far a store reader may run ahead of its client: a school view fits, so its reader is
// let go at once; an export is read at the client's pace.
inline constexpr std::size_t streamAhead = 4 * 1024 * 1024;
// Dashboard reads one client may have waiting or running at once.
inline constexpr int readsPerClient = 4;
inline constexpr std::chrono::seconds stopGrace{10};  // for requests in flight at a stop
inline constexpr std::size_t headerLimit = 16 * 1024;
inline constexpr std::size_t fieldLimit = 100;
inline constexpr int listenBacklog = 1024;

// Serves until SIGTERM or SIGINT, then lets the requests in flight finish (for up to
// stopGrace); SIGHUP reloads the certificate, the key, the token file and the carrier ranges,
// keeping what it had when one of them is unusable. False, with `error`, when the start fails.
bool serve(const Settings& settings, Endpoints& endpoints, StorePool& pool, std::string& error);

}  // namespace netcheck::collector
