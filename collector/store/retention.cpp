// Deleting old reports.
#include "store/retention.h"

#include "logs/log.h"
#include "rules/district_time.h"

namespace netcheck::collector {
namespace {

constexpr int batchSize = 500;
constexpr std::chrono::milliseconds betweenBatches{20};
constexpr std::chrono::hours betweenPasses{1};

}  // namespace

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
    for (;;) {
        std::string error;
        const long long n = deleteOldReports(*store_, cut, batchSize, error);
        if (n < 0) logError("retention stopped for now: " + error);
        if (n > 0) deleted += n;
        if (n < batchSize || !(going = pause(betweenBatches))) break;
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
