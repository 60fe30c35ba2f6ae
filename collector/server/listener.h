// The edge's listening socket: each connection accepted becomes a session, up to the limit.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "server/shared.h"

namespace netcheck::collector::edge {

// One I/O context for each I/O thread. A connection lives on one of them, so its handlers run
// one at a time on one thread and need no strand; the first also runs the listener, the
// signals and the timers.
using IoThreads = std::vector<std::unique_ptr<net::io_context>>;

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(IoThreads& threads, Shared& shared)
        : threads_(threads), shared_(shared), acceptor_(*threads.front()) {}

    // Binds and listens; false, with `error`, when it cannot.
    bool open(const tcp::endpoint& endpoint, std::string& error);

    // Each new connection goes to the next thread in turn.
    void accept() {
        next_ = (next_ + 1) % threads_.size();
        acceptor_.async_accept(*threads_[next_],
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

    IoThreads& threads_;
    std::size_t next_ = 0;
    Shared& shared_;
    tcp::acceptor acceptor_;
    net::steady_timer pause_{acceptor_.get_executor()};
};

}  // namespace netcheck::collector::edge
