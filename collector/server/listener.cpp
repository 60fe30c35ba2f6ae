// Accepting connections.
#include "server/listener.h"

#include "logs/log.h"
#include "logs/metrics.h"
#include "server/session_start.h"

namespace netcheck::collector::edge {

bool Listener::open(const tcp::endpoint& endpoint, std::string& error) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // SO_REUSEADDR alone: a restart may bind over connections in TIME_WAIT, but a second
    // collector cannot share the port.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(listenBacklog, ec);
    if (ec)
        error = "cannot listen on " + endpoint.address().to_string() + ":" +
                std::to_string(endpoint.port()) + ": " + ec.message();
    return !ec;
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || shared_.stopping) return;
    if (ec) {  // out of descriptors, most likely: wait a little rather than spin
        logError("accept: " + ec.message());
        pause_.expires_after(std::chrono::milliseconds(100));
        return pause_.async_wait(
            [self = shared_from_this()](beast::error_code) { self->accept(); });
    }
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? "" : canonicalAddress(remote.address().to_string());
    if (peer.empty()) {
        socket.close(ec);
        return accept();
    }
    // The client's share first, so one client at its share cannot push out another's idle
    // connections; then the limit for all, where the oldest idle connection makes room.
    const std::string share = inNetworks(peer, shared_.unlimited) ? "" : shareKey(peer);
    if (!share.empty()) {
        const auto admission = shared_.shares.admit(share, Clock::now());
        if (admission != ConnectionShares::Admission::admitted) {
            const bool tooMany = admission == ConnectionShares::Admission::tooMany;
            ++(tooMany ? shared_.refusedShare : shared_.refusedRate);
            ++metrics().refusedConnections[static_cast<std::size_t>(tooMany ? Refusal::clientShare
                                                                            : Refusal::clientRate)];
            socket.close(ec);
            return accept();
        }
    }
    if (shared_.connections >= shared_.settings.maxConnections && !makeRoom()) {
        ++shared_.refusedFull;
        ++metrics().refusedConnections[static_cast<std::size_t>(Refusal::serviceFull)];
        if (!share.empty()) shared_.shares.closed(share, false);
        socket.close(ec);  // refused at once, never queued
        return accept();
    }
    const std::shared_ptr<SessionBase> session =
        shared_.settings.plainHttp
            ? startPlainSession(shared_, peer, share, std::move(socket))
            : startTlsSession(shared_, peer, share, std::move(socket), shared_.tls.load());
    {
        const std::lock_guard<std::mutex> guard(shared_.sessionsLock);
        if (shared_.sessions.size() > 2 * static_cast<std::size_t>(shared_.connections))
            shared_.sessions.remove_if([](const auto& w) { return w.expired(); });
        shared_.sessions.push_back(session);
    }
    accept();
}

bool Listener::makeRoom() {
    const std::lock_guard<std::mutex> guard(shared_.sessionsLock);
    // The idle keep-alive connections, oldest first; one that began a request meanwhile is
    // passed over.
    std::vector<std::pair<long long, std::shared_ptr<SessionBase>>> idle;
    for (const auto& weak : shared_.sessions)
        if (auto session = weak.lock(); session && session->idleSince() != 0)
            idle.emplace_back(session->idleSince(), std::move(session));
    std::sort(idle.begin(), idle.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [since, session] : idle)
        if (session->evict()) return true;
    return false;
}

}  // namespace netcheck::collector::edge
