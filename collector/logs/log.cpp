// The access and error logs.
#include "logs/log.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "rules/district_time.h"

namespace netcheck::collector {
namespace {

// What may wait for a log's writer; past it lines are dropped, and counted.
constexpr std::size_t queuedLinesLimit = 4096;
constexpr std::size_t queuedBytesLimit = 1024 * 1024;
// What a writer writes at once. The access log, a line for every request, lets lines gather
// for a moment; the error log, rare and read by people as things happen, does not.
constexpr std::size_t batchBytes = 64 * 1024;
constexpr std::chrono::milliseconds accessGather{10};

std::string stamped(std::string_view text);
void tell(std::string_view text);
void appendDigits(std::string& out, unsigned long long n, int width);

// One writer thread for each log, so a standard output nobody reads holds up neither the
// service nor the error log. Each is made at its first line and never destroyed, so a thread
// still blocked on a pipe holds nothing that the exit tears down.
class Writer {
  public:
    // `gather`: how long a first line waits for more to go with it.
    Writer(std::FILE* to, std::chrono::milliseconds gather) : to_(to), gather_(gather) {
        std::thread([this] { run(); }).detach();
    }

    void add(std::string text) {
        bool first = false, wake = false;
        {
            const std::lock_guard<std::mutex> guard(lock_);
            if (lines_.size() >= queuedLinesLimit || bytes_ + text.size() > queuedBytesLimit) {
                first = dropped_++ == 0;
            } else {
                const std::size_t size = text.size();
                bytes_ += size;
                lines_.push_back(std::move(text));
                // A writer at work or gathering takes it with the rest; one gathering is cut
                // short by a full batch.
                wake = !writing_ || (bytes_ >= batchBytes && bytes_ - size < batchBytes);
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
    // Takes every line that waits and writes them at once. Woken by a first line, the access
    // log's writer lets more gather for a moment (unless a batch is already full): under load
    // that is one wake-up and one write for hundreds of lines, and a line is still out within
    // milliseconds.
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        std::string batch;
        for (;;) {
            wake_.wait(guard, [this] { return !lines_.empty(); });
            writing_ = true;
            if (gather_.count() > 0)
                wake_.wait_for(guard, gather_, [this] { return bytes_ >= batchBytes; });
            batch.clear();
            while (!lines_.empty() && batch.size() < batchBytes) {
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
    const std::chrono::milliseconds gather_;
    std::mutex lock_;
    std::condition_variable wake_, drained_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    unsigned long long dropped_ = 0;
    bool writing_ = false;
};

Writer& accessLog() {
    static Writer* const w = new Writer(stdout, accessGather);
    return *w;
}

Writer& errorLog() {
    static Writer* const w = new Writer(stderr, std::chrono::milliseconds(0));
    return *w;
}

void tell(std::string_view text) {
    errorLog().add(stamped(text));
}

// Appends `n` in decimal, with at least `width` digits.
void appendDigits(std::string& out, unsigned long long n, int width) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) out += '0';
    out.append(digits, end);
}

// Appends a field as one token of the line: bytes outside printable ASCII, and spaces, as
// %XX; "-" for an empty one.
void appendField(std::string& out, std::string_view text) {
    out += ' ';
    if (text.empty()) {
        out += '-';
        return;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%' || c == '"') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
}

}  // namespace

void logAccess(const AccessRecord& r) {
    std::string line;
    line.reserve(96 + r.peer.size() + r.client.size() + r.method.size() + r.path.size());
    appendStoredTime(line, std::chrono::system_clock::now());
    appendField(line, r.peer);
    appendField(line, r.client);
    appendField(line, r.method);
    appendField(line, r.path);
    line += ' ';
    appendDigits(line, static_cast<unsigned long long>(r.status), 1);
    line += ' ';
    appendDigits(line, r.bytes, 1);
    // The time taken in milliseconds, to the microsecond.
    const auto us = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(r.took).count());
    line += ' ';
    appendDigits(line, static_cast<unsigned long long>(us / 1000), 1);
    line += '.';
    appendDigits(line, static_cast<unsigned long long>(us % 1000), 3);
    line += "ms\n";
    accessLog().add(std::move(line));
}

namespace {

std::string stamped(std::string_view text) {
    std::string line;
    appendStoredTime(line, std::chrono::system_clock::now());
    line += " netcheck-collector: ";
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
