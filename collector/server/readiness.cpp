// The readiness probe's thread.
#include "server/readiness.h"

#include <chrono>

#include "logs/metrics.h"

namespace netcheck::collector {

namespace {

constexpr std::chrono::milliseconds every{250};
// A read starts at most a quarter of a second after the last answered; waiting half a second
// at most for a lock, it still answers within the second that /readyz allows.
constexpr std::chrono::milliseconds lockWait{500};
// Every twentieth read (every 5 s) the metrics' counts are read again.
constexpr int countEvery = 20;

}  // namespace

ReadinessProbe::ReadinessProbe(StoreHandle store, StorePool& pool, Readiness& readiness)
    : store_(std::move(store)), readiness_(readiness) {
    limitLockWait(*store_, lockWait);
    readiness.writesFull = [&pool] { return pool.writesFull(); };
    thread_ = std::thread([this, &pool] { run(pool); });
}

ReadinessProbe::~ReadinessProbe() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// The read runs here, on the probe's own connection: nothing else uses it, so it waits for no
// view or export. On PostgreSQL a connection the server ended is made again by the read itself
// (once a quarter of a second while the server is down), as every connection of the store is.
void ReadinessProbe::run(StorePool& pool) {
    for (int reads = 0;; ++reads) {
        std::string error;
        if (storeAnswers(*store_, error)) {
            readiness_.answeredAt = Readiness::Clock::now().time_since_epoch().count();
            if (reads % countEvery == 0) count(pool);
        } else {  // not ready from now on, until a read answers again
            failed(error);
        }
        std::unique_lock<std::mutex> guard(lock_);
        if (wake_.wait_for(guard, every, [this] { return stopping_; })) return;
    }
}

// The counts are reads of the summary that may take a while (and on SQLite they first fold in
// the reports that arrived, a write), so they run on a dashboard reader, beside the views: they
// may be late, the proof never waits for them, and the probe's connection never writes.
void ReadinessProbe::count(StorePool& pool) {
    if (counting_->exchange(true)) return;  // the last has not answered yet
    const bool queued = pool.read([counting = counting_](Store& store) {
        metrics().storedReports = countReports(store);
        metrics().storedSchools = countSchools(store, {});
        *counting = false;
    });
    if (!queued) *counting_ = false;
}

void ReadinessProbe::failed(const std::string& problem) {
    readiness_.answeredAt = 0;
    const std::lock_guard<std::mutex> guard(readiness_.lock);
    readiness_.problem = problem;
}

}  // namespace netcheck::collector
