// The probe behind /readyz: a cheap read of the store every quarter of a second, on a store
// reader like any dashboard read, so a database that is down, locked or too slow to answer
// within a second is seen as such.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "routes.h"
#include "store/store_pool.h"

namespace netcheck::collector {

class ReadinessProbe {
  public:
    ReadinessProbe(StorePool& pool, Readiness& readiness);
    ReadinessProbe(const ReadinessProbe&) = delete;
    ReadinessProbe& operator=(const ReadinessProbe&) = delete;
    ~ReadinessProbe();

  private:
    struct State;
    std::shared_ptr<State> state_;  // a queued read may outlive the probe
    std::thread thread_;
};

}  // namespace netcheck::collector
