// One connection of the edge: a session that owns its stream, with a deadline on every read
// and the limits applied while the request arrives, whether plain HTTP or TLS.
#pragma once

#include <poll.h>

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

    void onHeader(beast::error_code ec, std::size_t) {
        waiting_ = false;
        idleSince_ = 0;
        started_ = Clock::now();
        request_ = HttpRequest{};
        request_.peer = request_.client = peer_;  // until the header is read through
        if (ec == http::error::header_limit) return answer(refusal(431, headersTooLarge), false);
        if (ec && malformed(ec) && ec != http::error::body_limit)
            return answer(refusal(400, badRequest), false);
        if (ec && ec != http::error::body_limit) return close();
        const auto& header = parser_->get();
        request_.method = std::string(header.method_string());
        request_.path = splitTarget(header.target()).first;
        version_ = header.version();
        if (!framedPlainly(header)) return answer(refusal(400, badRequest), false);
        if (!established_) {
            established_ = true;
            if (!share_.empty()) shared_.shares.established(share_);
        }
        // A Content-Length over the limit is refused before any of the body is read.
        if (ec == http::error::body_limit) return answer(refusal(413, tooLarge), false);
        fields_ = static_cast<std::size_t>(std::distance(header.begin(), header.end()));
        if (fields_ > fieldLimit) return answer(refusal(431, headersTooLarge), false);
        // The agent never compresses what it sends; a compressed body would pass every limit
        // here and unfold only later.
        if (header.find(http::field::content_encoding) != header.end())
            return answer(refusal(415, encodedBody), false);
        // Bodies being read are held to one budget for all clients; a chunked one counts as
        // large as it may grow.
        const auto length = parser_->content_length();
        const long long needed = static_cast<long long>(length               ? *length
                                                        : parser_->chunked() ? maxBody
                                                                             : 0);
        if (needed > 0) {
            if (shared_.bufferedBytes.fetch_add(needed) + needed >
                shared_.settings.maxBufferedBytes) {
                shared_.bufferedBytes -= needed;
                ++shared_.refusedBuffer;
                ++metrics().refusedConnections[static_cast<std::size_t>(Refusal::bufferedBytes)];
                return answer(busy(), false);
            }
            buffered_ = needed;
        }
        lowest().expires_after(bodyDeadline);
        if (beast::iequals(header[http::field::expect], "100-continue")) {
            continue_.emplace(http::status::continue_, header.version());
            return http::async_write(
                derived().stream(), *continue_,
                beast::bind_front_handler(&Session::onContinue, derived().shared_from_this()));
        }
        readBody();
    }

    // One reading of where a request ends, whoever else reads it on the way (a proxy in front
    // may frame it otherwise): a body is chunked only as exactly "chunked" on HTTP/1.1 without a
    // Content-Length, and a request names exactly one host (HTTP/1.0 at most one).
    static bool framedPlainly(const http::request_parser<http::string_body>::value_type& header) {
        const auto count = [&](http::field f) {
            const auto [first, last] = header.equal_range(f);
            return std::distance(first, last);
        };
        const auto hosts = count(http::field::host);
        if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return false;
        const auto encodings = count(http::field::transfer_encoding);
        if (encodings == 0) return true;
        return encodings == 1 && header.version() == 11 &&
               count(http::field::content_length) == 0 &&
               beast::iequals(header[http::field::transfer_encoding], "chunked");
    }

    void onContinue(beast::error_code ec, std::size_t) {
        if (ec) return close();
        readBody();
    }

    void readBody() {
        http::async_read(derived().stream(), buffer_, *parser_,
                         beast::bind_front_handler(&Session::onBody, derived().shared_from_this()));
    }

    void onBody(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return answer(refusal(413, tooLarge), false);
        if (ec && malformed(ec)) return answer(refusal(400, badRequest), false);
        if (ec) return close();
        auto message = parser_->release();
        releaseBuffered();  // the body now goes to its endpoint, and the store's own bound
        // Trailer fields would join the header after every check on it (and could append to
        // X-Forwarded-For): a body with trailers is refused.
        if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) != fields_)
            return answer(refusal(400, badRequest), false);
        request_ = HttpRequest{};
        request_.method = std::string(message.method_string());
        std::tie(request_.path, request_.query) = splitTarget(message.target());
        for (const auto& field : message)
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        request_.body = std::move(message.body());
        request_.peer = peer_;
        request_.client = clientOf(request_, shared_.settings);
        keepAlive_ = message.keep_alive();

        Action action;
        try {
            action = route(request_, shared_.endpoints);
        } catch (const std::exception& e) {
            logError(std::string("a request failed: ") + e.what());
            return answer(refusal(500, badRequest), false);
        }
        if (action.now) return answer(std::move(*action.now), keepAlive_);
        if (action.stream)
            return stream(std::move(*action.stream), std::move(action.authorize),
                          std::move(action.unauthorized));
        const auto self = derived().shared_from_this();
        const auto reply = [self](HttpResponse response) {
            net::post(self->stream().get_executor(),
                      [self, response = std::move(response)]() mutable {
                          self->answer(std::move(response), self->keepAlive_);
                      });
        };
        const bool queued =
            action.save ? shared_.pool.save(std::move(*action.save),
                                            [reply](const std::string& error) {
                                                if (!error.empty())
                                                    logError("a report was not stored: " + error);
                                                reply(saved(error));
                                            })
                        : queueRead(
                              [reply, read = std::move(action.read),
                               authorize = std::move(action.authorize),
                               unauthorized = std::move(action.unauthorized)](Store& store) {
                                  try {
                                      if (authorize && !authorize(store))
                                          return reply(unauthorized);
                                      reply(read(store));
                                  } catch (const std::exception& e) {
                                      logError(std::string("a read failed: ") + e.what());
                                      reply(refusal(500, badRequest));
                                  }
                              },
                              false);
        if (!queued) answer(busy(), keepAlive_);
    }

    // A 200 whose body a store reader writes in chunks as it reads. The reader runs ahead of
    // the client by at most streamAhead bytes, so a short answer lets its reader go at once
    // and a long one goes no faster than the client takes it; a client that takes less than
    // a trickle is cut off.
    void stream(Streamed streamed, std::function<bool(Store&)> authorize = {},
                HttpResponse unauthorized = {}) {
        streamHead_.emplace(http::status::ok, 11);
        for (auto& [name, value] : streamed.headers) streamHead_->insert(name, value);
        if (Derived::tls) streamHead_->set("Strict-Transport-Security", hsts);
        // HTTP/1.0 knows no chunks: the body runs to the connection's end.
        const bool chunked = version_ >= 11;
        streamHead_->chunked(chunked);
        streamHead_->keep_alive(chunked && keepAlive_ && !shared_.stopping);
        serializer_.emplace(*streamHead_);
        const bool longRead = streamed.longRead;
        pipe_ = std::make_shared<Pipe>();
        streamed_ = windowBytes_ = 0;
        const auto self = derived().shared_from_this();
        const bool queued = queueRead(
            [self, pipe = pipe_, produce = std::move(streamed.produce),
             authorize = std::move(authorize),
             unauthorized = std::move(unauthorized)](Store& store) mutable {
                // The answer's head goes out once the reader has begun, and only if the
                // request may read at all.
                if (authorize && !authorize(store))
                    return net::post(self->stream().get_executor(),
                                     [self, r = std::move(unauthorized)]() mutable {
                                         self->serializer_.reset();
                                         self->streamHead_.reset();
                                         self->pipe_.reset();
                                         self->answer(std::move(r), self->keepAlive_);
                                     });
                net::post(self->stream().get_executor(), [self] { self->writeHead(); });
                const bool whole = produce(store, [&](std::string piece) {
                    if (!pipe->waitForRoom(self->shared_.ioStopped)) return false;
                    pipe->add(piece.size());
                    net::post(self->stream().get_executor(),
                              [self, piece = std::move(piece)]() mutable {
                                  self->pipe_->pieces.push_back(std::move(piece));
                                  self->writePieces();
                              });
                    return true;
                });
                net::post(self->stream().get_executor(), [self, whole] {
                    self->pipe_->produced = true;
                    if (!whole) self->pipe_->cutOff();
                    self->writePieces();
                });
            },
            longRead);
        if (!queued) {
            serializer_.reset();
            streamHead_.reset();
            pipe_.reset();
            return answer(busy(), keepAlive_);
        }
    }

    void writeHead() {
        lowest().expires_after(streamWindow);
        http::async_write_header(
            derived().stream(), *serializer_,
            [self = derived().shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) self->pipe_->cutOff();
                self->windowStart_ = Clock::now();
                self->writePieces();
            });
    }

    // On the session's thread: writes what has been produced, one piece at a time, then the end.
    void writePieces() {
        Pipe& pipe = *pipe_;
        if (pipe.writing || !serializer_ || !serializer_->is_header_done()) return;
        const auto self = derived().shared_from_this();
        if (pipe.isCut()) {
            if (pipe.produced) streamEnded(false, streamed_);
            return;
        }
        if (pipe.pieces.empty()) {
            if (!pipe.produced) return;
            if (!streamHead_->chunked()) return streamEnded(true, streamed_);
            pipe.writing = true;
            lowest().expires_after(streamWindow);
            return net::async_write(derived().stream(), http::make_chunk_last(),
                                    [self](beast::error_code ec, std::size_t) {
                                        self->pipe_->writing = false;
                                        self->streamEnded(!ec, self->streamed_);
                                    });
        }
        piece_ = std::move(pipe.pieces.front());
        pipe.pieces.pop_front();
        pipe.writing = true;
        lowest().expires_after(streamWindow);  // no one write waits longer
        const auto written = [self](beast::error_code ec, std::size_t) {
            Pipe& p = *self->pipe_;
            p.writing = false;
            self->streamed_ += self->piece_.size();
            p.taken(self->piece_.size());
            // A client too slow to take a trickle is cut off, and its reader let go.
            if (Clock::now() - self->windowStart_ >= streamWindow) {
                if (self->streamed_ - self->windowBytes_ < streamWindowBytes)
                    ec = net::error::timed_out;
                self->windowStart_ = Clock::now();
                self->windowBytes_ = self->streamed_;
            }
            if (ec) p.cutOff();
            self->writePieces();
        };
        if (streamHead_->chunked())
            net::async_write(derived().stream(), http::make_chunk(net::buffer(piece_)), written);
        else
            net::async_write(derived().stream(), net::buffer(piece_), written);
    }

    // A dashboard read on a store reader, for one client at most a few at once. When its
    // turn comes and the client has closed its connection meanwhile, it is not run; the
    // connection is closed.
    bool queueRead(std::function<void(Store&)> job, bool longRead) {
        const std::string client = shareKey(request_.client);
        {
            const std::lock_guard<std::mutex> guard(shared_.readsLock);
            int& reads = shared_.reads[client];
            if (reads >= readsPerClient) return false;
            ++reads;
        }
        const auto self = derived().shared_from_this();
        const auto done = [self, client] {
            const std::lock_guard<std::mutex> guard(self->shared_.readsLock);
            if (--self->shared_.reads[client] == 0) self->shared_.reads.erase(client);
        };
        const bool queued = shared_.pool.read(
            [self, done, job = std::move(job)](Store& store) {
                if (self->peerClosed()) {
                    done();
                    return net::post(self->stream().get_executor(), [self] { self->close(); });
                }
                job(store);
                done();
            },
            longRead);
        if (!queued) done();
        return queued;
    }

    // Whether the client has shut its end of the connection; from any thread, while no
    // operation of the session's reads from it.
    bool peerClosed() {
        pollfd p{lowest().socket().native_handle(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    void streamEnded(bool open, std::size_t bytes) {
        metrics().request(request_.path, 200, Clock::now() - started_);
        logAccess({peer_, request_.client, request_.method, request_.path, 200, bytes,
                   Clock::now() - started_});
        request_ = HttpRequest{};
        const bool keepAlive = streamHead_->keep_alive();
        const bool delimitedByClose = !streamHead_->chunked();
        serializer_.reset();
        streamHead_.reset();
        piece_.clear();
        // A body that runs to the connection's end ends when the connection does, at once.
        if (!open || delimitedByClose) return close();
        if (!keepAlive) {
            lowest().expires_after(lingerTime);
            return linger();
        }
        awaitNext();
    }

    // The whole answer goes out as one buffer, head and body together, with nothing to frame
    // on the way: a body of a known length.
    void answer(HttpResponse r, bool keepAlive) {
        answerKeepsAlive_ = keepAlive && !shared_.stopping;
        answer_ = responseHead(r, r.body.size(), answerKeepsAlive_, Derived::tls ? hsts : nullptr);
        answer_ += r.body;
        metrics().request(request_.path, r.status, Clock::now() - started_);
        if (!r.quiet || r.status >= 400)
            logAccess({peer_, request_.client,
                       request_.method.empty() ? std::string_view("-") : request_.method,
                       request_.path, r.status, r.body.size(), Clock::now() - started_});
        request_ = HttpRequest{};
        lowest().expires_after(bodyDeadline);  // the answer's own time to go out
        net::async_write(
            derived().stream(), net::buffer(answer_),
            beast::bind_front_handler(&Session::onWritten, derived().shared_from_this()));
    }

    void onWritten(beast::error_code ec, std::size_t) {
        if (ec) return close();
        answer_ = std::string();
        if (!answerKeepsAlive_) {
            lowest().expires_after(lingerTime);  // once, for all of the lingering
            return linger();
        }
        awaitNext();
    }

    // After a last answer, what the client still sends (the rest of a refused body) is read
    // and dropped for a short while, so that closing does not reset the connection before the
    // client has read the answer.
    void linger() {
        waiting_ = true;  // answered: a stop need not wait for it
        buffer_.clear();  // what is left of the refused request is dropped with the rest
        if (!scratch_) scratch_ = std::make_unique<char[]>(scratchSize);  // only when used
        derived().stream().async_read_some(
            net::buffer(scratch_.get(), scratchSize),
            [self = derived().shared_from_this()](beast::error_code ec, std::size_t n) {
                self->lingered_ += n;
                if (ec || self->lingered_ > lingerLimit) return self->close();
                self->linger();
            });
    }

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
