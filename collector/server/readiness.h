// The probe behind /readyz: a cheap read of the store every quarter of a second, on a database
// connection and a thread of its own, so a database that is down, locked or too slow to answer
// within a second is seen as such, and no dashboard read, however slow or however many, keeps
// the probe waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "routes.h"
#include "store/store.h"
#include "store/store_pool.h"

namespace netcheck::collector {

class ReadinessProbe {
  public:
    // `store` is the probe's own connection, opened like a reader's. The counts the metrics
    // show are read on the pool's readers.
    ReadinessProbe(StoreHandle store, StorePool& pool, Readiness& readiness);
    ReadinessProbe(const ReadinessProbe&) = delete;
    ReadinessProbe& operator=(const ReadinessProbe&) = delete;
    ~ReadinessProbe();

  private:
    void run(StorePool& pool);
    void count(StorePool& pool);
    void failed(const std::string& problem);

    StoreHandle store_;
    Readiness& readiness_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // A count is queued or running on the pool (and none is added beside it); shared with it,
    // as a queued count may outlive the probe.
    std::shared_ptr<std::atomic<bool>> counting_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

}  // namespace netcheck::collector
