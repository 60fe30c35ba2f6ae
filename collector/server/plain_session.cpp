// Plain HTTP sessions, behind a proxy on loopback.
#include "server/session_start.h"
#include "server/sessions.h"

namespace netcheck::collector::edge {

// Makes a session that takes over an accepted TCP socket without TLS, and starts it before
// returning, so the caller receives a session already started.
std::shared_ptr<SessionBase> startPlainSession(Shared& shared, std::string peer, std::string share,
                                               tcp::socket&& socket) {
    auto session = std::make_shared<PlainSession>(shared, std::move(peer), std::move(share),
                                                  std::move(socket));
    session->start();
    return session;
}

}  // namespace netcheck::collector::edge
