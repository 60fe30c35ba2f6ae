// The collector's two logs: one access line per request on standard output, error lines on
// standard error. Lines from different threads never mix, and logging never blocks the caller:
// lines go through a bounded queue to one writer thread, and when whoever reads the logs falls
// behind, lines are dropped (and how many is said once the queue drains).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace netcheck::collector {

struct AccessRecord {
    std::string_view peer, client, method, path;
    int status = 0;
    std::size_t bytes = 0;  // of the answer's body
    std::chrono::steady_clock::duration took{};
};

void logAccess(const AccessRecord& record);
void logError(std::string_view text);

// Waits up to `limit` for the queued lines to be written; at the end of the process.
void flushLogs(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace netcheck::collector
