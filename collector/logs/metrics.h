// The service's counters, gauges and histograms, kept in atomics wherever they happen, and
// their text in the Prometheus exposition format for a scrape.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace netcheck::collector {

// Latencies, in buckets up to each bound (seconds), counted apart and summed when written.
struct Histogram {
    static constexpr std::array<double, 12> bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,    2.5};
    std::array<std::atomic<unsigned long long>, bounds.size() + 1> counts{};  // the last: +Inf
    std::atomic<unsigned long long> nanoseconds{0};
    void observe(std::chrono::nanoseconds took);
};

// What a request is counted under: its route, from a fixed few, and its status.
inline constexpr std::array<std::string_view, 6> metricRoutes = {
    "/api/ip", "/api/client_submit", "/dashboard", "/healthz", "/readyz", "other"};
inline constexpr std::array<int, 16> metricStatuses = {200, 303, 304, 400, 401, 403, 404, 405,
                                                       408, 413, 429, 431, 500, 503, 0};
std::size_t routeIndex(std::string_view path);
std::size_t statusIndex(int status);  // 0, the last, stands for any other

// Why a connection was closed at once.
enum class Refusal { clientShare, clientRate, serviceFull, bufferedBytes };
inline constexpr std::array<std::string_view, 4> refusalNames = {
    "client_share", "client_rate", "max_connections", "buffered_bytes"};

struct Metrics {
    std::array<std::array<std::atomic<unsigned long long>, metricStatuses.size()>,
               metricRoutes.size()>
        requests{};
    std::array<Histogram, metricRoutes.size()> durations;
    Histogram commits;  // a report's or a batch's transaction, from its start to its end
    std::array<std::atomic<unsigned long long>, refusalNames.size()> refusedConnections{};
    std::atomic<unsigned long long> signInFailures{0}, signInBlocks{0};
    std::atomic<long long> storedReports{-1}, storedSchools{-1};  // -1: not read yet

    void request(std::string_view path, int status, std::chrono::nanoseconds took);
    // The gauges of schools as they were last made (school_gauges.h), for every scrape after.
    void setSchoolGauges(std::string text);
    std::string schoolGauges() const;

  private:
    mutable std::mutex schoolGaugesLock_;
    std::string schoolGauges_;
};

// The process's one.
Metrics& metrics();

// What is read at the moment of a scrape rather than counted.
struct MetricsNow {
    long long openConnections = 0;
    long long queuedReports = 0, queuedBytes = 0;
    long long queueLimitReports = 0, queueLimitBytes = 0;
    bool ready = false;  // as /readyz answers
    std::string_view version;
};

std::string metricsText(const Metrics& m, const MetricsNow& now);

}  // namespace netcheck::collector
