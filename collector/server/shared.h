// What every connection of the edge shares, and what the listener sees of each session.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rules/budgets.h"
#include "rules/client_address.h"
#include "server/server.h"

namespace netcheck::collector::edge {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Over HTTPS every answer tells browsers to come back over HTTPS only, for a year.
inline constexpr const char* hsts = "max-age=31536000";

// A request that broke the syntax (answered 400), rather than a connection that ended.
inline bool malformed(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class SessionBase;

// How fast one client may open connections (each a TLS handshake), and what share of its
// connections may be still without a first request.
inline constexpr double newConnectionsPerSecond = 10;
inline constexpr double newConnectionsBurst = 200;
inline constexpr int unestablishedShare = 4;  // one in four

// What every connection shares.
struct Shared {
    Shared(const Settings& s, Endpoints& e, StorePool& p)
        : settings(s),
          endpoints(e),
          pool(p),
          shares(s.maxConnectionsPerClient,
                 std::max(1, s.maxConnectionsPerClient / unestablishedShare),
                 newConnectionsPerSecond, newConnectionsBurst) {
        unlimited = s.trustedNetworks;
        for (const std::string& range : s.unlimitedClients)
            if (const auto n = parseNetwork(range)) unlimited.push_back(*n);
    }
    const Settings& settings;
    Endpoints& endpoints;
    StorePool& pool;
    std::atomic<std::shared_ptr<ssl::context>> tls;
    std::atomic<int> connections{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> ioStopped{false};  // the I/O threads have ended
    std::mutex sessionsLock;
    std::list<std::weak_ptr<SessionBase>> sessions;
    // Per client: the trusted proxies (whose clients are told apart by X-Forwarded-For) and
    // the unlimited clients are held to no share.
    ConnectionShares shares;
    std::vector<Network> unlimited;
    std::atomic<long long> bufferedBytes{0};  // of request bodies being read, all together
    std::mutex readsLock;
    std::unordered_map<std::string, int> reads;  // waiting or running, per client
    // Refusals since the log last told of them, once a minute.
    std::atomic<unsigned long long> refusedShare{0}, refusedRate{0}, refusedFull{0},
        refusedBuffer{0};
};

class SessionBase {
  public:
    virtual ~SessionBase() = default;
    // At a stop: a session waiting for a request closes; one serving a request closes after
    // answering it.
    virtual void stop() = 0;
    // Since when it has been an idle keep-alive connection (a steady clock's count), or 0.
    long long idleSince() const { return idleSince_; }
    // Closes it if it is still idle, to make room for a new connection; true when it was
    // idle and is now no longer counted as such.
    bool evict() {
        long long since = idleSince_;
        if (since == 0 || !idleSince_.compare_exchange_strong(since, 0)) return false;
        closeIdle();
        return true;
    }

  protected:
    virtual void closeIdle() = 0;
    std::atomic<long long> idleSince_{0};
};

}  // namespace netcheck::collector::edge
