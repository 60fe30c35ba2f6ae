// The access and error logs.
#include "server/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace netcheck::collector {
namespace {

// Builds each log line completely as one string, then writes and flushes it under this one mutex,
// which both logs share. logAccess puts the time from now() before its columns, each text column
// passed through field(), and writes to standard output; logError writes its text to standard
// error. Formatting happens outside the lock, so threads wait for each other only during the
// output, and two lines may appear in another order than their times.
std::mutex lock;

// The current time in UTC, ISO 8601 with milliseconds.
std::string now() {
    const auto t = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
    std::tm utc{};
    // The reentrant form is needed because now() runs before the lock is taken, possibly on
    // several threads at once.
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms.count()));
    return text;
}

// A field as one token of the line: bytes outside printable ASCII, and spaces, as %XX.
std::string field(std::string_view text) {
    // An empty value still fills its column, so the columns after it keep their places.
    if (text.empty()) return "-";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The percent sign is escaped too, so that an escape can be told from the same text in the
        // input: a space becomes "%20", while a literal "%20" becomes "%2520".
        if (byte <= 0x20 || byte >= 0x7F || c == '%' || c == '"') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void logAccess(const AccessRecord& r) {
    char took[32];
    std::snprintf(took, sizeof took, "%.3fms",
                  std::chrono::duration<double, std::milli>(r.took).count());
    const std::string line = now() + " " + field(r.peer) + " " + field(r.client) + " " +
                             field(r.method) + " " + field(r.path) + " " +
                             std::to_string(r.status) + " " + std::to_string(r.bytes) + " " + took +
                             "\n";
    const std::lock_guard<std::mutex> guard(lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void logError(std::string_view text) {
    std::string line = now() + " netcheck-collector: ";
    // A line break in the text becomes a space, which keeps one error on one line. Without the
    // cast, bytes of UTF-8 text would be negative where char is signed, and would be blanked as
    // well.
    for (const char c : text) line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    line += '\n';
    const std::lock_guard<std::mutex> guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace netcheck::collector
