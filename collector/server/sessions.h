// The two kinds of connection: plain HTTP behind a proxy on loopback, and TLS.
#pragma once

#include <boost/beast/ssl.hpp>

#include "server/session_answer.h"
#include "server/session_request.h"

namespace netcheck::collector::edge {

class PlainSession : public Session<PlainSession>,
                     public std::enable_shared_from_this<PlainSession> {
  public:
    static constexpr bool tls = false;
    PlainSession(Shared& shared, std::string peer, std::string share, tcp::socket&& socket)
        : Session(shared, std::move(peer), std::move(share)), stream_(std::move(socket)) {}
    beast::tcp_stream& stream() { return stream_; }
    void start() {
        stream_.expires_after(headerDeadline);
        readRequest();
    }
    void end() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

  private:
    beast::tcp_stream stream_;
};

class TlsSession : public Session<TlsSession>, public std::enable_shared_from_this<TlsSession> {
  public:
    static constexpr bool tls = true;
    TlsSession(Shared& shared, std::string peer, std::string share, tcp::socket&& socket,
               std::shared_ptr<ssl::context> context)
        : Session(shared, std::move(peer), std::move(share)),
          context_(std::move(context)),
          stream_(std::move(socket), *context_) {}
    beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }
    void start() {
        // The handshake and the whole first header share one deadline.
        beast::get_lowest_layer(stream_).expires_after(headerDeadline);
        stream_.async_handshake(
            ssl::stream_base::server,
            beast::bind_front_handler(&TlsSession::onHandshake, shared_from_this()));
    }
    void end() {
        if (ended_) return;
        ended_ = true;
        // The client's own close_notify is waited for a little, but not at a stop.
        beast::get_lowest_layer(stream_).expires_after(
            shared_.stopping ? std::chrono::milliseconds(100) : std::chrono::milliseconds(2000));
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::error_code ec;
            beast::get_lowest_layer(self->stream_).socket().close(ec);
        });
    }

  private:
    void onHandshake(beast::error_code ec) {
        if (ec) {
            beast::error_code ignored;
            beast::get_lowest_layer(stream_).socket().close(ignored);
            return;
        }
        readRequest();
    }

    std::shared_ptr<ssl::context> context_;  // the one it started with, even after a reload
    beast::ssl_stream<beast::tcp_stream> stream_;
    bool ended_ = false;
};

}  // namespace netcheck::collector::edge
