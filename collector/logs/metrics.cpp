// Counting, and the exposition text.
#include "logs/metrics.h"

#include <algorithm>
#include <cstdio>

namespace netcheck::collector {

// Counts what the service does and writes the totals as text for a scrape. Metrics::request picks
// a route and a status slot, adds one there and passes the time to that route's Histogram;
// metricsText later loads the counters and joins them with the momentary values in MetricsNow. No
// lock spans the atomics, so a scrape under load may see one counter moved and a related one not
// yet. The school gauges are ready-made text and go under a mutex instead.
void Histogram::observe(std::chrono::nanoseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    // Picks the first bound not below the time, so a bound counts in its own bucket: 0.003 s and
    // 0.005 s both give index 3, and 3 s gives 12, the extra +Inf slot.
    const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin();
    counts[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    // A negative time adds nothing; cast to unsigned it would wrap to a huge sum.
    nanoseconds.fetch_add(static_cast<unsigned long long>(std::max<long long>(0, took.count())),
                          std::memory_order_relaxed);
}

std::size_t routeIndex(std::string_view path) {
    // Everything under /dashboard/ shares index 2, so the number of series stays fixed whatever
    // paths are asked for.
    if (path == "/dashboard" || path.starts_with("/dashboard/")) return 2;
    const auto found = std::find(metricRoutes.begin(), metricRoutes.end(), path);
    return found == metricRoutes.end() || found == metricRoutes.begin() + 2
               ? metricRoutes.size() - 1
               : static_cast<std::size_t>(found - metricRoutes.begin());
}

std::size_t statusIndex(int status) {
    // The search stops before the last entry, so an unlisted status such as 418 lands on index 15,
    // the catch-all, and the result is in range for any input.
    const auto found = std::find(metricStatuses.begin(), metricStatuses.end() - 1, status);
    return static_cast<std::size_t>(found - metricStatuses.begin());
}

void Metrics::request(std::string_view path, int status, std::chrono::nanoseconds took) {
    const std::size_t route = routeIndex(path);
    requests[route][statusIndex(status)].fetch_add(1, std::memory_order_relaxed);
    durations[route].observe(took);
}

Metrics& metrics() {
    // Built on the first call; threads arriving meanwhile wait for that one construction.
    static Metrics m;
    return m;
}

namespace {

std::string number(double value) {
    char text[32];
    // Nine significant digits print the bounds as they are written in the table: 0.0005, 0.1, 1.
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string statusLabel(std::size_t i) {
    return metricStatuses[i] == 0 ? "other" : std::to_string(metricStatuses[i]);
}

// A family's HELP and TYPE lines.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ");
    out.append(name).append(" ").append(type).append("\n");
}

// `labels` is ready-made name="value" text, or empty for a family without labels, which then gets
// no braces on its sum and count.
void histogram(std::string& out, std::string_view name, const std::string& labels,
               const Histogram& h) {
    unsigned long long cumulative = 0;
    const std::string prefix = labels.empty() ? "" : labels + ",";
    for (std::size_t i = 0; i <= Histogram::bounds.size(); ++i) {
        // Buckets are stored apart, but the format wants each to include the smaller ones: counts
        // of 2, 0, 3 are written as 2, 2, 5.
        cumulative += h.counts[i].load(std::memory_order_relaxed);
        const std::string le = i < Histogram::bounds.size() ? number(Histogram::bounds[i]) : "+Inf";
        out.append(name).append("_bucket{").append(prefix).append("le=\"").append(le);
        out.append("\"} ").append(std::to_string(cumulative)).append("\n");
    }
    const std::string braces = labels.empty() ? "" : "{" + labels + "}";
    out.append(name).append("_sum").append(braces).append(" ");
    out.append(number(static_cast<double>(h.nanoseconds.load()) / 1e9)).append("\n");
    out.append(name).append("_count").append(braces).append(" ");
    // Reusing the running total keeps the count equal to the +Inf bucket even when observations
    // arrive during the loop.
    out.append(std::to_string(cumulative)).append("\n");
}

void gauge(std::string& out, std::string_view name, std::string_view help, long long value) {
    family(out, name, "gauge", help);
    out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace

std::string metricsText(const Metrics& m, const MetricsNow& now) {
    std::string out;
    family(out, "netcheck_collector_build_info", "gauge", "The collector's version.");
    // Sample values are numbers, so the version travels as a label on a constant 1.
    out.append("netcheck_collector_build_info{version=\"").append(now.version).append("\"} 1\n");

    family(out, "netcheck_collector_submissions_total", "counter",
           "Reports submitted, by the status they were answered with (200: stored).");
    // Row 1 is /api/client_submit in metricRoutes; reordering that table would make this family
    // count another route.
    const auto& submit = m.requests[1];
    // Status 200 is written even at zero, so its series exists from the first scrape; the others
    // appear with their first count.
    for (std::size_t s = 0; s < metricStatuses.size(); ++s)
        if (const auto n = submit[s].load(); n > 0 || metricStatuses[s] == 200)
            out.append("netcheck_collector_submissions_total{status=\"")
                .append(statusLabel(s))
                .append("\"} ")
                .append(std::to_string(n))
                .append("\n");

    family(out, "netcheck_collector_requests_total", "counter",
           "Requests answered, by route and status.");
    for (std::size_t r = 0; r < metricRoutes.size(); ++r)
        for (std::size_t s = 0; s < metricStatuses.size(); ++s)
            if (const auto n = m.requests[r][s].load(); n > 0)
                out.append("netcheck_collector_requests_total{route=\"")
                    .append(metricRoutes[r])
                    .append("\",status=\"")
                    .append(statusLabel(s))
                    .append("\"} ")
                    .append(std::to_string(n))
                    .append("\n");

    family(out, "netcheck_collector_request_duration_seconds", "histogram",
           "From a request's header read in to its answer handed to the connection, by route.");
    // The family's header is written once, ahead of the loop, because the format allows one HELP
    // and one TYPE line for a name.
    for (std::size_t r = 0; r < metricRoutes.size(); ++r)
        histogram(out, "netcheck_collector_request_duration_seconds",
                  "route=\"" + std::string(metricRoutes[r]) + "\"", m.durations[r]);

    family(out, "netcheck_collector_store_commit_duration_seconds", "histogram",
           "How long the store took to commit a batch of reports (SQLite) or a report.");
    histogram(out, "netcheck_collector_store_commit_duration_seconds", "", m.commits);

    gauge(out, "netcheck_collector_write_queue_reports", "Reports waiting to be stored.",
          now.queuedReports);
    gauge(out, "netcheck_collector_write_queue_bytes", "The bytes of the reports waiting.",
          now.queuedBytes);
    gauge(out, "netcheck_collector_write_queue_limit_reports",
          "Reports the queue holds before submissions are refused with 503.",
          now.queueLimitReports);
    gauge(out, "netcheck_collector_write_queue_limit_bytes",
          "Bytes of reports the queue holds before submissions are refused with 503.",
          now.queueLimitBytes);
    gauge(out, "netcheck_collector_ready", "1 while /readyz answers 200, else 0.", now.ready ? 1 : 0);
    gauge(out, "netcheck_collector_open_connections", "Client connections open now.",
          now.openConnections);

    family(out, "netcheck_collector_connections_refused_total", "counter",
           "Connections closed at once, or bodies refused, past a limit.");
    // Label and counter are paired by position, and zeros are written too.
    for (std::size_t i = 0; i < refusalNames.size(); ++i)
        out.append("netcheck_collector_connections_refused_total{reason=\"")
            .append(refusalNames[i])
            .append("\"} ")
            .append(std::to_string(m.refusedConnections[i].load()))
            .append("\n");

    family(out, "netcheck_collector_sign_in_failures_total", "counter",
           "Dashboard sign-ins with a wrong token.");
    out.append("netcheck_collector_sign_in_failures_total ")
        .append(std::to_string(m.signInFailures.load()))
        .append("\n");
    family(out, "netcheck_collector_sign_in_blocks_total", "counter",
           "Clients blocked from signing in for a minute after too many failures.");
    out.append("netcheck_collector_sign_in_blocks_total ")
        .append(std::to_string(m.signInBlocks.load()))
        .append("\n");

    // Until a first reading replaces the -1, the gauge is left out rather than shown with a false
    // number.
    if (const long long n = m.storedReports.load(); n >= 0)
        gauge(out, "netcheck_collector_store_reports", "Reports in the database.", n);
    if (const long long n = m.storedSchools.load(); n >= 0)
        gauge(out, "netcheck_collector_store_schools",
              "School names as typed in the reports in the database (not roster schools).", n);
    // Appended as it stands, so the stored text must already be complete exposition lines; it is
    // empty until setSchoolGauges is called.
    return out + m.schoolGauges();
}

void Metrics::setSchoolGauges(std::string text) {
    const std::lock_guard<std::mutex> guard(schoolGaugesLock_);
    schoolGauges_ = std::move(text);
}

std::string Metrics::schoolGauges() const {
    // The copy is made under the lock, so a scrape gets the old text or the new one whole.
    const std::lock_guard<std::mutex> guard(schoolGaugesLock_);
    return schoolGauges_;
}

}  // namespace netcheck::collector
