// The collector's settings, all from the command line.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "rules/client_address.h"

namespace netcheck::collector {

struct Settings {
    std::string host = "127.0.0.1";
    int port = 8443;
    std::string tlsCert;  // PEM certificate chain; with tlsKey, HTTPS
    std::string tlsKey;
    bool plainHttp = false;  // loopback only, for a deployment behind a TLS-terminating proxy
    std::string database = "sqlite:netcheck-reports.db";
    std::string tokenFile;                    // the dashboard's access token; none: no dashboard
    std::vector<std::string> trustedProxies;  // addresses and CIDR ranges
    std::vector<Network> trustedNetworks;     // the same, read
    int maxConnections = 10'000;              // open at once; more are refused at once
    int databaseConnections = 4;              // PostgreSQL writers (SQLite has one writer)
    int ioThreads = 0;                        // 0: one per core
    std::string carrierRangesFile;            // "CIDR label" lines; none: exit carriers unknown
    std::string rosterFile;                   // the district's schools (CSV); none: no roster
    std::string roundsFile;                   // the district's rounds (CSV); none: no rounds
    int utcOffset = 0;                        // the district's time, in minutes east of UTC
    // What one client may take (IPv6 by its /64); the district's own exits may be exempt.
    int maxConnectionsPerClient = 64;
    int submissionsPerClient = 120;                   // a minute, twice as many at once
    long long submissionBytesPerClient = 32LL << 20;  // a minute, twice as much at once
    std::vector<std::string> unlimitedClients;        // addresses and CIDR ranges
    long long maxBufferedBytes = 256LL << 20;         // of request bodies, all together
    long long minFreeDisk = 1LL << 30;                // on the database's file system
    int keepDays = 0;                                 // 0: every report is kept
    std::string metricsHost;                          // --metrics-listen; empty: no metrics
    int metricsPort = 0;
    bool help = false;
};

extern const char* const usage;

// The settings, or a one-line error.
std::variant<Settings, std::string> parseSettings(const std::vector<std::string>& args);

}  // namespace netcheck::collector
