// A session reading a request: its header checked against the limits, its body read within the
// budget for bodies, and the request handed to its endpoint or to a store reader.
#pragma once

#include <poll.h>

#include "server/session.h"

namespace netcheck::collector::edge {

template <class Derived>
void Session<Derived>::onHeader(beast::error_code ec, std::size_t) {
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
        if (shared_.bufferedBytes.fetch_add(needed) + needed > shared_.settings.maxBufferedBytes) {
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
template <class Derived>
bool Session<Derived>::framedPlainly(
    const http::request_parser<http::string_body>::value_type& header) {
    const auto count = [&](http::field f) {
        const auto [first, last] = header.equal_range(f);
        return std::distance(first, last);
    };
    const auto hosts = count(http::field::host);
    if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return false;
    const auto encodings = count(http::field::transfer_encoding);
    if (encodings == 0) return true;
    return encodings == 1 && header.version() == 11 && count(http::field::content_length) == 0 &&
           beast::iequals(header[http::field::transfer_encoding], "chunked");
}

template <class Derived>
void Session<Derived>::onContinue(beast::error_code ec, std::size_t) {
    if (ec) return close();
    readBody();
}

template <class Derived>
void Session<Derived>::readBody() {
    http::async_read(derived().stream(), buffer_, *parser_,
                     beast::bind_front_handler(&Session::onBody, derived().shared_from_this()));
}

template <class Derived>
void Session<Derived>::onBody(beast::error_code ec, std::size_t) {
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
        request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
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
    act(std::move(action));
}

template <class Derived>
void Session<Derived>::act(Action action) {
    if (action.now) return answer(std::move(*action.now), keepAlive_);
    if (action.stream) return stream(std::move(*action.stream));
    const auto self = derived().shared_from_this();
    if (action.then) {
        // The next action is taken once this read has given back the client's share of reads.
        const auto next = std::make_shared<Action>();
        const bool queued = queueRead(
            [next, then = std::move(action.then)](Store& store) {
                try {
                    *next = then(store);
                } catch (const std::exception& e) {
                    logError(std::string("a read failed: ") + e.what());
                    *next = Action{};
                    next->now = refusal(500, badRequest);
                }
            },
            false, [self, next] { self->act(std::move(*next)); });
        if (!queued) answer(busy(), keepAlive_);
        return;
    }
    const auto reply = [self](HttpResponse response) {
        net::post(self->stream().get_executor(), [self, response = std::move(response)]() mutable {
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
                          [reply, read = std::move(action.read)](Store& store) {
                              try {
                                  reply(read(store));
                              } catch (const std::exception& e) {
                                  logError(std::string("a read failed: ") + e.what());
                                  reply(refusal(500, badRequest));
                              }
                          },
                          false);
    if (!queued) answer(busy(), keepAlive_);
}

// A dashboard read on a store reader, for one client at most a few at once. When its
// turn comes and the client has closed its connection meanwhile, it is not run; the
// connection is closed.
template <class Derived>
bool Session<Derived>::queueRead(std::function<void(Store&)> job, bool longRead,
                                 std::function<void()> after) {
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
        [self, done, job = std::move(job), after = std::move(after)](Store& store) {
            if (self->peerClosed()) {
                done();
                return net::post(self->stream().get_executor(), [self] { self->close(); });
            }
            job(store);
            done();
            if (after) net::post(self->stream().get_executor(), after);
        },
        longRead);
    if (!queued) done();
    return queued;
}

// Whether the client has shut its end of the connection; from any thread, while no
// operation of the session's reads from it.
template <class Derived>
bool Session<Derived>::peerClosed() {
    pollfd p{lowest().socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
}  // namespace netcheck::collector::edge
