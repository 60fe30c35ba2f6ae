// The edge's listening socket: each connection accepted becomes a session, up to the limit.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "server/sessions.h"

namespace netcheck::collector::edge {

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(net::io_context& io, Shared& shared)
        : io_(io), shared_(shared), acceptor_(net::make_strand(io)) {}

    // Binds and listens; false, with `error`, when it cannot.
    bool open(const tcp::endpoint& endpoint, std::string& error);

    void accept() {
        acceptor_.async_accept(net::make_strand(io_),
                               beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
    }

    void close() {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            self->acceptor_.close(ec);
        });
    }

  private:
    void onAccept(beast::error_code ec, tcp::socket socket);
    // At the limit: closes the connection that has been idle the longest; false when none is.
    bool makeRoom();

    net::io_context& io_;
    Shared& shared_;
    tcp::acceptor acceptor_;
    net::steady_timer pause_{acceptor_.get_executor()};
};

}  // namespace netcheck::collector::edge
