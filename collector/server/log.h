// The collector's two logs: one access line per request on standard output, error lines on
// standard error. Lines from different threads never mix.
#pragma once

#include <chrono>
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

}  // namespace netcheck::collector
