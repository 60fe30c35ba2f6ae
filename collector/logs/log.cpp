// The access and error logs.
#include "logs/log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace netcheck::collector {
namespace {

// What may wait for a log's writer; past it lines are dropped, and counted.
constexpr std::size_t queuedLinesLimit = 4096;
constexpr std::size_t queuedBytesLimit = 1024 * 1024;

std::string stamped(std::string_view text);
void tell(std::string_view text);

// One writer thread for each log, so a standard output nobody reads holds up neither the
// service nor the error log. Each is made at its first line and never destroyed, so a thread
// still blocked on a pipe holds nothing that the exit tears down.
class Writer {
  public:
    explicit Writer(std::FILE* to) : to_(to) {
        std::thread([this] { run(); }).detach();
    }

    void add(std::string text) {
        bool first = false, wake = false;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            if (lines_.size() >= queuedLinesLimit || bytes_ + text.size() > queuedBytesLimit) {
                first = dropped_++ == 0;
            } else {
                bytes_ += text.size();
                lines_.push_back(std::move(text));
                wake = !writing_;  // a writer at work takes it with the rest
            }
        }
        if (first && to_ != stderr)
            tell("the access log is not read fast enough: lines are dropped");
        if (wake) wake_.notify_one();
    }

    void flush(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(lock_);
        drained_.wait_for(guard, limit, [this] { return lines_.empty() && !writing_; });
    }

  private:
    // Takes every line that waits and writes them at once: under load, one write for many
    // lines, and no wake-up for each.
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        std::string batch;
        for (;;) {
            wake_.wait(guard, [this] { return !lines_.empty(); });
            writing_ = true;
            batch.clear();
            while (!lines_.empty() && batch.size() < 64 * 1024) {
                batch += lines_.front();
                bytes_ -= lines_.front().size();
                lines_.pop_front();
            }
            guard.unlock();
            std::fwrite(batch.data(), 1, batch.size(), to_);
            std::fflush(to_);
            guard.lock();
            if (!lines_.empty()) continue;  // more came meanwhile
            writing_ = false;
            if (dropped_ > 0) {
                const std::string told = std::to_string(dropped_) +
                                         (to_ == stderr ? " error" : " access") +
                                         " log lines were dropped";
                dropped_ = 0;
                if (to_ == stderr) {
                    lines_.push_back(stamped(told));
                    bytes_ += lines_.back().size();
                    continue;
                }
                guard.unlock();
                tell(told);
                guard.lock();
            }
            if (lines_.empty()) drained_.notify_all();
        }
    }

    std::FILE* const to_;
    std::mutex lock_;
    std::condition_variable wake_, drained_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    unsigned long long dropped_ = 0;
    bool writing_ = false;
};

Writer& accessLog() {
    static Writer* const w = new Writer(stdout);
    return *w;
}

Writer& errorLog() {
    static Writer* const w = new Writer(stderr);
    return *w;
}

void tell(std::string_view text) {
    errorLog().add(stamped(text));
}

// The current time in UTC, ISO 8601 with milliseconds.
std::string now() {
    const auto t = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms.count()));
    return text;
}

// A field as one token of the line: bytes outside printable ASCII, and spaces, as %XX.
std::string field(std::string_view text) {
    if (text.empty()) return "-";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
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
    accessLog().add(line);
}

namespace {

std::string stamped(std::string_view text) {
    std::string line = now() + " netcheck-collector: ";
    for (const char c : text) line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    return line + '\n';
}

}  // namespace

void logError(std::string_view text) {
    tell(text);
}

void flushLogs(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    accessLog().flush(limit);
    errorLog().flush(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
}

}  // namespace netcheck::collector
