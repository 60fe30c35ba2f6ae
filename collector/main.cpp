// netcheck-collector: receives the reports of netcheck agents and tells them their address.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "account_command.h"
#include "dashboard_routes.h"
#include "logs/log.h"
#include "routes.h"
#include "school_gauges.h"
#include "server/readiness.h"
#include "server/server.h"
#include "settings.h"
#include "store/retention.h"
#include "store/store.h"
#include "store/store_pool.h"

using namespace netcheck::collector;

namespace {

// How many requests for the store may wait before more are refused with 503.
constexpr std::size_t storeQueueLimit = 4096;
// The first reader serves short pages alone; the others streams too.
constexpr int dashboardReaders = 3;

int fail(const std::string& error) {
    flushLogs();
    std::fprintf(stderr, "netcheck-collector: %s\n", error.c_str());
    return 1;
}

// netcheck-collector backup --database sqlite:PATH DESTINATION
int backup(const std::vector<std::string>& args) {
    if (args.size() != 3 || args[0] != "--database") {
        std::fprintf(stderr,
                     "netcheck-collector: backup takes --database sqlite:PATH DESTINATION\n");
        return 2;
    }
    std::string error;
    if (!backupDatabase(args[1], args[2], error)) return fail(error);
    std::printf("%s: a copy of %s\n", args[2].c_str(), args[1].c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "backup")
        return backup(std::vector<std::string>(argv + 2, argv + argc));
    if (argc == 2 && std::string_view(argv[1]) == "routes") {
        for (const DashboardRoute& r : dashboardRoutes)
            std::printf("%.*s\t%.*s\t%s\n", static_cast<int>(r.path.size()), r.path.data(),
                        static_cast<int>(r.kind.size()), r.kind.data(),
                        r.adminOnly ? "admin" : "all");
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "account")
        return accountCommand(std::vector<std::string>(argv + 2, argv + argc), stdout, stderr);
    const auto parsed = parseSettings(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "netcheck-collector: %s\n", error->c_str());
        return 2;
    }
    const Settings& settings = std::get<Settings>(parsed);
    // A log whose reader went away is an error on a write, never the end of the service.
    std::signal(SIGPIPE, SIG_IGN);
    if (settings.help) {
        std::fputs(usage, stdout);
        return 0;
    }

    Endpoints endpoints(settings);
    std::string error;
    if (!settings.tokenFile.empty()) {
        auto token = readTokenFile(settings.tokenFile, error);
        if (!token) return fail(error);
        struct stat file {};
        if (stat(settings.tokenFile.c_str(), &file) == 0 && (file.st_mode & 077) != 0)
            logError("warning: others may read the token file " + settings.tokenFile +
                     " (chmod 600 it)");
        endpoints.token = std::make_shared<const std::string>(std::move(*token));
    }

    // SQLite has one writer, which commits together what arrives together; PostgreSQL a
    // writer for each connection. The dashboard reads on connections of its own, and so do
    // retention and the readiness probe.
    std::vector<StoreHandle> writers, readers;
    if (!settings.carrierRangesFile.empty()) {
        auto ranges = readCarrierRanges(settings.carrierRangesFile, error);
        if (!ranges) return fail(error);
        logError(std::to_string(ranges->entries.size()) + " carrier ranges from " +
                 settings.carrierRangesFile);
        endpoints.carrierRanges = std::make_shared<const CarrierRanges>(std::move(*ranges));
    }
    if (!settings.rosterFile.empty()) {
        auto roster = readRoster(settings.rosterFile, error);
        if (!roster) return fail(error);
        logError(rosterLoaded(*roster, settings.rosterFile));
        endpoints.roster = std::make_shared<const Roster>(std::move(*roster));
    }

    StoreHandle first = openStore(settings.database, error, settings.minFreeDisk);
    if (!first) return fail(error);
    if (settings.rosterFile.empty())
        if (const auto accounts = listAccounts(*first))
            for (const Account& a : *accounts)
                if (a.role == Role::area && !a.disabled)
                    logError("the 片区 account " + a.name +
                             " sees no school: there is no roster (--roster)");
    if (!settings.roundsFile.empty()) {
        auto rounds = loadRounds(settings, *first, error);
        if (!rounds) return fail(error);
        endpoints.rounds = std::make_shared<const std::vector<Round>>(std::move(*rounds));
    }
    const int writerCount = batchesWrites(*first) ? 1 : settings.databaseConnections;
    writers.push_back(std::move(first));
    while (static_cast<int>(writers.size()) < writerCount) {
        if (StoreHandle s = openStore(settings.database, error, settings.minFreeDisk))
            writers.push_back(std::move(s));
        else
            return fail(error);
    }
    for (int i = 0; i < dashboardReaders; ++i) {
        if (StoreHandle s = openStore(settings.database, error, settings.minFreeDisk))
            readers.push_back(std::move(s));
        else
            return fail(error);
    }
    StorePool pool(std::move(writers), std::move(readers), storeQueueLimit);
    std::optional<Retention> retention;
    if (settings.keepDays > 0) {
        StoreHandle store = openStore(settings.database, error, settings.minFreeDisk);
        if (!store) return fail(error);
        retention.emplace(std::move(store), settings.keepDays);
    }

    // The readiness probe reads on a connection of its own, so that no view or export it
    // would queue behind makes the collector look down.
    StoreHandle probeStore = openStore(settings.database, error, settings.minFreeDisk);
    if (!probeStore) return fail(error);
    std::optional<ReadinessProbe> probe(std::in_place, std::move(probeStore), pool,
                                        endpoints.readiness);
    // The gauges of schools are made only for a collector that is scraped.
    std::optional<SchoolGaugeMaker> gauges;
    if (!settings.metricsHost.empty())
        gauges.emplace(pool, endpoints, std::chrono::seconds(10));
    if (!serve(settings, endpoints, pool, error)) return fail(error);
    gauges.reset();
    probe.reset();
    retention.reset();
    pool.stop();  // what was queued is stored, then the connections close
    logError("stopped");
    flushLogs();
    return 0;
}
