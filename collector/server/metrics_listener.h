// The metrics' own listener: plain HTTP, GET /metrics only, one request a connection, never
// on the service's port.
#pragma once

#include "server/shared.h"

namespace netcheck::collector::edge {

class MetricsListener : public std::enable_shared_from_this<MetricsListener> {
  public:
    MetricsListener(net::io_context& io, Shared& shared) : shared_(shared), acceptor_(io) {}

    // Binds and listens; false, with `error`, when it cannot.
    bool open(const tcp::endpoint& endpoint, std::string& error);
    void accept();
    void close();

  private:
    Shared& shared_;
    tcp::acceptor acceptor_;
};

// The text of a scrape now.
std::string scrape(Shared& shared);

}  // namespace netcheck::collector::edge
