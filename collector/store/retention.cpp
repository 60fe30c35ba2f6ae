// Deleting old reports.
#include "store/retention.h"

#include <algorithm>

#include "logs/log.h"
#include "rules/district_time.h"

namespace netcheck::collector {
namespace {

constexpr std::chrono::hours betweenPasses{1};

}  // namespace

// A batch holds the database's write lock while it runs, and a report that waits longer than a
// second for that lock is refused. A writer that found it taken tries again after sleeps that
// grow to 100 ms, so a short gap between batches can pass it by every time: the gap is longer
// than that, and never shorter than the batch took; a batch that took longer than a quarter of
// the second is halved for the next, one that was quick doubled back.
RetentionPace paceAfter(int batch, std::chrono::milliseconds took) {
    using namespace std::chrono_literals;
    constexpr int largest = 500, smallest = 20;
    if (took > 250ms) batch = std::max(smallest, batch / 2);
    else if (took < 60ms) batch = std::min(largest, batch * 2);
    return {batch, std::max<std::chrono::milliseconds>(150ms, took)};
}

Retention::Retention(StoreHandle store, int keepDays)
    : store_(std::move(store)), keepDays_(keepDays), thread_([this] { run(); }) {}

Retention::~Retention() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool Retention::pause(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> guard(lock_);
    return !wake_.wait_for(guard, time, [this] { return stopping_; });
}

void Retention::run() {
    while (pass() && pause(betweenPasses)) {
    }
}

bool Retention::pass() {
    const auto started = std::chrono::steady_clock::now();
    const std::string cut =
        storedTime(std::chrono::system_clock::now() - std::chrono::hours(24) * keepDays_);
    long long deleted = 0;
    bool going = true;
    for (RetentionPace pace{500, {}};;) {
        std::string error;
        const auto batchStarted = std::chrono::steady_clock::now();
        const long long n = deleteOldReports(*store_, cut, pace.batch, error);
        if (n < 0) logError("retention stopped for now: " + error);
        if (n > 0) deleted += n;
        if (n < pace.batch) break;
        pace = paceAfter(pace.batch, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - batchStarted));
        if (!(going = pause(pace.pause))) break;
    }
    if (deleted > 0) {
        logError("retention: " + std::to_string(deleted) + " reports received before " + cut +
                 " deleted (each school's latest kept) in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count()) +
                 " ms");
        reclaimSpace(*store_);
    }
    return going;
}

}  // namespace netcheck::collector
