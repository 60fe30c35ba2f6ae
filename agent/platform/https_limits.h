// The connection limits both HTTPS backends keep, whatever their client offers: 30 seconds to
// look up the name and open the TCP connection, then 10 seconds for the TLS handshake. Once
// the connection is up, no limit of these applies.
#pragma once

#include <chrono>

namespace netcheck {

enum class ConnectPhase { connecting, handshaking, connected };

inline constexpr std::chrono::seconds connectLimit{30};
inline constexpr std::chrono::seconds handshakeLimit{10};

// What to report when the current phase has lasted too long; nullptr while it has not.
inline const char* connectLimitStruck(ConnectPhase phase, std::chrono::steady_clock::duration inPhase) {
    if (phase == ConnectPhase::connecting && inPhase > connectLimit)
        return "connection not established within 30 seconds";
    if (phase == ConnectPhase::handshaking && inPhase > handshakeLimit) return "TLS handshake timeout";
    return nullptr;
}

}  // namespace netcheck
