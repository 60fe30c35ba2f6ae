// One connection of the edge: a session that owns its stream, with a deadline on every read
// and the limits applied while the request arrives, whether plain HTTP or TLS. How it reads a
// request and how it answers are defined in session_request.h and session_answer.h.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <unordered_map>

#include "logs/log.h"
#include "logs/metrics.h"
#include "server/http.h"
#include "server/shared.h"
#include "server/stream_pipe.h"

namespace netcheck::collector::edge {

// One connection. `Derived` supplies the stream and how it starts and ends (plain or TLS).
template <class Derived>
class Session : public SessionBase {
  public:
    // `share`: the client's key in the shares, "" for a client held to none.
    Session(Shared& shared, std::string peer, std::string share)
        : shared_(shared), peer_(std::move(peer)), share_(std::move(share)) {
        ++shared_.connections;
    }
    ~Session() override {
        releaseBuffered();
        if (!share_.empty()) shared_.shares.closed(share_, established_);
        --shared_.connections;
    }

    void stop() override {
        net::post(derived().stream().get_executor(), [self = derived().shared_from_this()] {
            // A connection that has begun to send its next request is serving one too.
            if (!self->waiting_ || self->buffer_.size() > 0) return;
            beast::error_code ec;
            self->lowest().socket().close(ec);  // the pending read ends, and the session
        });
    }

  protected:
    void closeIdle() override {
        net::post(derived().stream().get_executor(), [self = derived().shared_from_this()] {
            if (!self->waiting_ || !self->parser_) return;  // a request began meanwhile
            beast::error_code ec;
            self->lowest().socket().close(ec);
        });
    }

  protected:
    Derived& derived() { return static_cast<Derived&>(*this); }
    auto& lowest() { return beast::get_lowest_layer(derived().stream()); }

    void readRequest() {
        if (shared_.stopping) return close();
        parser_.emplace();
        parser_->header_limit(headerLimit);
        parser_->body_limit(maxBody);
        waiting_ = true;
        http::async_read_header(
            derived().stream(), buffer_, *parser_,
            beast::bind_front_handler(&Session::onHeader, derived().shared_from_this()));
    }

    // Waits for the next request on a connection that has served one.
    void awaitNext() {
        lowest().expires_after(idleDeadline);
        idleSince_ = Clock::now().time_since_epoch().count();
        readRequest();
    }

    // Reading a request and handing it to its endpoint (session_request.h).
    void onHeader(beast::error_code ec, std::size_t);
    static bool framedPlainly(const http::request_parser<http::string_body>::value_type& header);
    void onContinue(beast::error_code ec, std::size_t);
    void readBody();
    void onBody(beast::error_code ec, std::size_t);
    void act(Action action);  // a routed request's action taken
    // `after`, when given, runs on the session's executor once the read has ended.
    bool queueRead(std::function<void(Store&)> job, bool longRead,
                   std::function<void()> after = {});
    bool peerClosed();

    // Answering, whole or streamed by a store reader, and lingering (session_answer.h).
    void stream(Streamed streamed);
    void writeHead();
    void writePieces();
    void streamEnded(bool open, std::size_t bytes);
    void answer(HttpResponse r, bool keepAlive);
    void onWritten(beast::error_code ec, std::size_t);
    void linger();

    void close() { derived().end(); }

    void releaseBuffered() {
        if (buffered_ > 0) shared_.bufferedBytes -= buffered_;
        buffered_ = 0;
    }

    static constexpr std::chrono::seconds lingerTime{2};
    static constexpr std::size_t lingerLimit = 4 * maxBody;
    std::size_t lingered_ = 0;
    static constexpr std::size_t scratchSize = 16 * 1024;
    std::unique_ptr<char[]> scratch_;

    Shared& shared_;
    std::string peer_;
    const std::string share_;
    bool established_ = false;  // a whole request header has come
    long long buffered_ = 0;    // of the budget for bodies being read
    // Never more than a whole request's worth, whatever a client sends (chunk extensions and
    // trailers have no limit of the parser's).
    beast::flat_buffer buffer_{headerLimit + maxBody + 64 * 1024};
    std::size_t fields_ = 0;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::empty_body>> continue_;
    std::string answer_;
    bool answerKeepsAlive_ = false;
    std::optional<http::response<http::empty_body>> streamHead_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    std::string piece_;
    std::shared_ptr<Pipe> pipe_;
    std::size_t streamed_ = 0,
                windowBytes_ = 0;  // of the stream's body: all, and at the window's start
    Clock::time_point windowStart_{};
    HttpRequest request_;
    bool keepAlive_ = false;
    unsigned version_ = 11;  // of the request being served
    bool waiting_ = true;    // for a handshake or a request, or lingering: not serving one
    Clock::time_point started_ = Clock::now();
};

}  // namespace netcheck::collector::edge
