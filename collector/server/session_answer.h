// A session answering: a whole answer in one write, or one a store reader streams in chunks at
// its client's pace; then the next request, or a short linger before the close.
#pragma once

#include "server/session.h"

namespace netcheck::collector::edge {

// A 200 whose body a store reader writes in chunks as it reads. The reader runs ahead of
// the client by at most streamAhead bytes, so a short answer lets its reader go at once
// and a long one goes no faster than the client takes it; a client that takes less than
// a trickle is cut off.
template <class Derived>
void Session<Derived>::stream(Streamed streamed) {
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
        [self, pipe = pipe_, produce = std::move(streamed.produce)](Store& store) mutable {
            // The answer's head goes out once the reader has begun.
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

template <class Derived>
void Session<Derived>::writeHead() {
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
template <class Derived>
void Session<Derived>::writePieces() {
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

template <class Derived>
void Session<Derived>::streamEnded(bool open, std::size_t bytes) {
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
template <class Derived>
void Session<Derived>::answer(HttpResponse r, bool keepAlive) {
    answerKeepsAlive_ = keepAlive && !shared_.stopping;
    answer_ = responseHead(r, r.body.size(), answerKeepsAlive_, Derived::tls ? hsts : nullptr);
    answer_ += r.body;
    metrics().request(request_.path, r.status, Clock::now() - started_);
    if (!r.quiet || r.status >= 400)
        logAccess({peer_, request_.client,
                   request_.method.empty() ? std::string_view("-") : request_.method, request_.path,
                   r.status, r.body.size(), Clock::now() - started_});
    request_ = HttpRequest{};
    lowest().expires_after(bodyDeadline);  // the answer's own time to go out
    net::async_write(derived().stream(), net::buffer(answer_),
                     beast::bind_front_handler(&Session::onWritten, derived().shared_from_this()));
}

template <class Derived>
void Session<Derived>::onWritten(beast::error_code ec, std::size_t) {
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
template <class Derived>
void Session<Derived>::linger() {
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
}  // namespace netcheck::collector::edge
