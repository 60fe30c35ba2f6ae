// The edge on Boost.Beast and Boost.Asio: a few I/O threads serve every connection; nothing
// blocks on them. Here the listener starts, and the signals stop and reload it.
#include "server/server.h"

#include <malloc.h>

#include <boost/asio/signal_set.hpp>
#include <thread>

#include "audit_routes.h"
#include "logs/log.h"
#include "round_routes.h"
#include "server/listener.h"
#include "server/metrics_listener.h"
#include "server/tls.h"

namespace netcheck::collector {

using namespace edge;

namespace {
// The client the audit log names for a reload: the signal, from whoever may send it.
constexpr const char* reloadClient = "SIGHUP";
}  // namespace

bool serve(const Settings& settings, Endpoints& endpoints, StorePool& pool, std::string& error) {
    const int threads = settings.ioThreads > 0
                            ? settings.ioThreads
                            : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    // The shared state outlives the I/O contexts, whose end destroys the last sessions.
    Shared shared(settings, endpoints, pool);
    IoThreads contexts;
    for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    net::io_context& io = *contexts.front();
    // The other threads run until the stop, with or without connections.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
    for (std::size_t i = 1; i < contexts.size(); ++i)
        busy.push_back(net::make_work_guard(*contexts[i]));
    if (!settings.plainHttp) {
        auto context = tlsContext(settings, error);
        if (!context) return false;
        shared.tls = context;
    }
    beast::error_code ec;
    const auto address =
        net::ip::make_address(settings.host == "localhost" ? "127.0.0.1" : settings.host, ec);
    if (ec) {
        error = "cannot listen on " + settings.host + ": not an IP address";
        return false;
    }
    const auto listener = std::make_shared<Listener>(contexts, shared);
    if (!listener->open({address, static_cast<unsigned short>(settings.port)}, error)) return false;
    listener->accept();
    std::shared_ptr<MetricsListener> metricsListener;
    if (settings.metricsPort != 0) {
        const auto at = net::ip::make_address(
            settings.metricsHost == "localhost" ? "127.0.0.1" : settings.metricsHost, ec);
        if (ec) {
            error = "cannot listen for metrics on " + settings.metricsHost + ": not an IP address";
            return false;
        }
        metricsListener = std::make_shared<MetricsListener>(io, shared);
        if (!metricsListener->open({at, static_cast<unsigned short>(settings.metricsPort)}, error))
            return false;
        metricsListener->accept();
        logError("metrics on http://" + settings.metricsHost + ":" +
                 std::to_string(settings.metricsPort) + "/metrics");
    }
    logError(std::string("listening on ") + (settings.plainHttp ? "http" : "https") + "://" +
             settings.host + ":" + std::to_string(settings.port));

    // SIGHUP: a new certificate, token, carrier table, roster and rounds for what comes next;
    // connections keep their certificate.
    net::signal_set reloads(io, SIGHUP);
    std::function<void()> awaitReload = [&] {
        reloads.async_wait([&](beast::error_code e, int) {
            if (e) return;
            std::string problem, taken;  // taken: what the audit log says was read again
            const auto note = [&](const std::string& what) {
                taken += (taken.empty() ? "" : "; ") + what;
            };
            if (!settings.plainHttp) {
                if (auto context = tlsContext(settings, problem)) {
                    shared.tls = context;
                    note("certificate");
                } else {
                    logError("reload: " + problem + "; the previous certificate stays");
                    note("certificate refused: " + problem);
                }
            }
            if (!settings.tokenFile.empty()) {
                problem.clear();
                if (auto token = readTokenFile(settings.tokenFile, problem)) {
                    endpoints.token = std::make_shared<const std::string>(std::move(*token));
                    note("token file");
                } else {
                    logError("reload: " + problem + "; the previous token stays");
                    note("token file refused: " + problem);
                }
            }
            if (!settings.carrierRangesFile.empty()) {
                problem.clear();
                if (auto ranges = readCarrierRanges(settings.carrierRangesFile, problem)) {
                    logError(std::to_string(ranges->entries.size()) + " carrier ranges from " +
                             settings.carrierRangesFile);
                    note("carrier ranges: " + std::to_string(ranges->entries.size()));
                    endpoints.carrierRanges =
                        std::make_shared<const CarrierRanges>(std::move(*ranges));
                } else {
                    logError("reload: " + problem + "; the previous carrier ranges stay");
                    note("carrier ranges refused: " + problem);
                }
            }
            if (!settings.rosterFile.empty()) {
                problem.clear();
                if (auto roster = readRoster(settings.rosterFile, problem)) {
                    logError(rosterLoaded(*roster, settings.rosterFile));
                    note("roster: " + std::to_string(roster->schools.size()) + " schools");
                    endpoints.roster = std::make_shared<const Roster>(std::move(*roster));
                } else {
                    logError("reload: " + problem + "; the previous roster stays");
                    note("roster refused: " + problem);
                }
            }
            if (!settings.roundsFile.empty()) {
                // The store keeps its figures by the new rounds first, on a reader of its own.
                const unsigned generation = ++endpoints.roundsGeneration;
                const bool queued = pool.read(
                    [&settings, &endpoints, &pool, generation](Store& store) {
                        const std::lock_guard<std::mutex> alone(endpoints.roundsReload);
                        if (generation != endpoints.roundsGeneration) return;
                        std::string failed;
                        if (auto rounds = loadRounds(settings, store, failed)) {
                            audit(store, "", "reload rounds",
                                  std::to_string(rounds->size()) + " rounds", reloadClient);
                            endpoints.rounds =
                                std::make_shared<const std::vector<Round>>(std::move(*rounds));
                            endpoints.closedRounds.forget();
                            readRoundsAhead(pool, endpoints);
                        } else {
                            logError("reload: " + failed + "; the previous rounds stay");
                            audit(store, "", "reload rounds", "refused: " + failed, reloadClient);
                        }
                    },
                    true);
                if (!queued) logError("reload: the store is busy; the previous rounds stay");
            }
            // What closed rounds came to under the settings read before is read again.
            endpoints.closedRounds.forget();
            readRoundsAhead(pool, endpoints);
            pool.read([taken](Store& store) { audit(store, "", "reload", taken, reloadClient); });
            logError("reloaded");
            awaitReload();
        });
    };
    awaitReload();
    readRoundsAhead(pool, endpoints);

    // Once a minute: what was refused to clients past their share or budget, said once rather
    // than at every refusal; and the heap given back after a load has passed.
    net::steady_timer minute(io);
    int peakConnections = 0;
    std::function<void()> everyMinute = [&] {
        minute.expires_after(std::chrono::seconds(60));
        minute.async_wait([&](beast::error_code e) {
            if (e) return;
            const auto said = [](std::atomic<unsigned long long>& n, const char* what) {
                const unsigned long long count = n.exchange(0);
                return count == 0 ? std::string() : "; " + std::to_string(count) + " " + what;
            };
            std::string told = said(shared.refusedShare, "connections past a client's share") +
                               said(shared.refusedRate, "connections opened too fast") +
                               said(shared.refusedFull, "connections past --max-connections") +
                               said(shared.refusedBuffer, "bodies past --max-buffered-bytes") +
                               said(endpoints.refusedSubmissions, "reports past a client's budget");
            if (!told.empty()) logError("refused in the last minute" + told.replace(0, 1, ":"));
            everyMinute();
        });
    };
    everyMinute();
    net::steady_timer trim(io);
    std::function<void()> trimAfterLoad = [&] {
        trim.expires_after(std::chrono::seconds(10));
        trim.async_wait([&](beast::error_code e) {
            if (e) return;
            const int now = shared.connections;
            peakConnections = std::max(peakConnections, now);
            // Freed memory stays with the process until given back; once the connections
            // are a fraction of what they were, it is.
            if (peakConnections > 64 && now * 4 < peakConnections) {
                malloc_trim(0);
                peakConnections = now;
            }
            trimAfterLoad();
        });
    };
    trimAfterLoad();

    // SIGTERM, SIGINT: no new connections; requests in flight are answered, then the end.
    net::signal_set stops(io, SIGTERM, SIGINT);
    net::steady_timer drain(io);
    Clock::time_point giveUp;
    std::function<void()> checkDrained = [&] {
        if (shared.connections == 0 || Clock::now() >= giveUp) {
            for (const auto& context : contexts) context->stop();
            return;
        }
        drain.expires_after(std::chrono::milliseconds(50));
        drain.async_wait([&](beast::error_code) { checkDrained(); });
    };
    stops.async_wait([&](beast::error_code e, int) {
        if (e) return;
        logError("stopping");
        shared.stopping = true;
        listener->close();
        if (metricsListener) metricsListener->close();
        reloads.cancel();
        minute.cancel();
        trim.cancel();
        {
            const std::lock_guard<std::mutex> guard(shared.sessionsLock);
            for (const auto& weak : shared.sessions)
                if (const auto session = weak.lock()) session->stop();
        }
        giveUp = Clock::now() + stopGrace;
        checkDrained();
    });

    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < contexts.size(); ++i)
        workers.emplace_back([&context = *contexts[i]] { context.run(); });
    io.run();
    for (std::thread& t : workers) t.join();
    // The store's threads finish what they hold while the I/O context still exists: their
    // answers are queued on it and dropped with it.
    shared.ioStopped = true;
    pool.stop();
    return true;
}

}  // namespace netcheck::collector
