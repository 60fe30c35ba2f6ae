// Serving the scrapes.
#include "server/metrics_listener.h"

#include "logs/metrics.h"
#include "store/store_pool.h"

namespace netcheck::collector::edge {
namespace {

// One scrape: the request read within a few seconds, the answer, the end of the connection.
struct Scrape : std::enable_shared_from_this<Scrape> {
    // The asynchronous calls work on these members after start() and answer() have returned, so
    // each handler holds a shared pointer to the Scrape. When the last handler is gone, the object
    // goes and its socket closes.
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::response<http::string_body> response;
    Shared& shared;

    Scrape(tcp::socket socket, Shared& s) : stream(std::move(socket)), shared(s) {}

    void start() {
        // The deadline is set once and covers both the read and the write, since answer() does not
        // renew it.
        stream.expires_after(std::chrono::seconds(10));
        http::async_read(stream, buffer, request,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             // After a failed or timed-out read nothing is sent; releasing the
                             // handler ends the connection.
                             if (!ec) self->answer();
                         });
    }

    void answer() {
        // The whole target is compared, query included, so "/metrics?x=1" is not found.
        const bool found = request.target() == "/metrics";
        const bool get = request.method() == http::verb::get;
        response.version(request.version());
        // The path is judged before the method: a POST to another path gets 404, a POST to
        // /metrics 405.
        response.result(!found ? http::status::not_found
                        : get  ? http::status::ok
                               : http::status::method_not_allowed);
        response.set(http::field::content_type, found && get
                                                    ? "text/plain; version=0.0.4; charset=utf-8"
                                                    : "text/plain; charset=utf-8");
        response.body() = !found ? "not found\n" : get ? scrape(shared) : "GET only\n";
        response.keep_alive(false);
        // Sets the Content-Length from the body, so it has to come after the body is filled in.
        response.prepare_payload();
        http::async_write(stream, response,
                          [self = shared_from_this()](beast::error_code, std::size_t) {
                              beast::error_code ignored;
                              self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                          });
    }
};

}  // namespace

std::string scrape(Shared& shared) {
    const StorePool::Queued queued = shared.pool.queued(), limits = shared.pool.limits();
    // Readiness is worked out at the time of the scrape by readyAnswer, and counts as ready only
    // when its status is 200.
    const bool ready =
        readyAnswer(shared.endpoints.readiness, Readiness::Clock::now()).status == 200;
    return metricsText(metrics(), {shared.connections.load(), queued.reports, queued.bytes,
                                   limits.reports, limits.bytes, ready, NETCHECK_VERSION_TEXT});
}

// Each step runs only if those before it succeeded, so `error` tells of the first failure. The
// address reuse option has to be set before bind to have an effect on it.
bool MetricsListener::open(const tcp::endpoint& endpoint, std::string& error) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        error = "cannot listen for metrics on " + endpoint.address().to_string() + ":" +
                std::to_string(endpoint.port()) + ": " + ec.message();
    return !ec;
}

void MetricsListener::accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor cancels the pending accept, which arrives here as
        // operation_aborted; returning without another accept() ends the loop and releases the
        // listener's reference to itself.
        if (ec == net::error::operation_aborted) return;
        if (!ec) std::make_shared<Scrape>(std::move(socket), self->shared_)->start();
        // The next accept is asked for as soon as the scrape has started, so a slow scraper does
        // not hold up the others.
        self->accept();
    });
}

void MetricsListener::close() {
    // Posted so that the acceptor is closed on its own I/O context, not on the caller's thread;
    // `self` keeps the listener alive until then.
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        beast::error_code ec;
        self->acceptor_.close(ec);
    });
}

}  // namespace netcheck::collector::edge
