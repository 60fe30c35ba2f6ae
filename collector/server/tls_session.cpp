// TLS sessions.
#include "server/session_start.h"
#include "server/sessions.h"

namespace netcheck::collector::edge {

// Builds a TLS session and only starts it once a shared_ptr owns it, because start() calls
// shared_from_this(), which throws std::bad_weak_ptr on an object that no shared_ptr owns yet.
std::shared_ptr<SessionBase> startTlsSession(Shared& shared, std::string peer, std::string share,
                                             tcp::socket&& socket,
                                             std::shared_ptr<ssl::context> context) {
    auto session = std::make_shared<TlsSession>(shared, std::move(peer), std::move(share),
                                                std::move(socket), std::move(context));
    session->start();
    return session;
}

}  // namespace netcheck::collector::edge
