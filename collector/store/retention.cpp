// Deleting old reports.
#include "store/retention.h"

#include <cstdio>
#include <ctime>

#include "logs/log.h"

namespace netcheck::collector {
namespace {

constexpr int batchSize = 500;
constexpr std::chrono::milliseconds betweenBatches{20};
constexpr std::chrono::hours betweenPasses{1};

}  // namespace

std::string storedTime(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms));
    return text;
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
