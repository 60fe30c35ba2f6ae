// Retention: the reports older than a number of days deleted, except each school's latest, in
// small batches on a connection and a thread of their own, so that neither the writers nor the
// dashboard's readers wait on it for more than a moment. At the start, then every hour.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "store/store.h"

namespace netcheck::collector {

// How many reports the next batch deletes, and the pause before it, from how long the last took.
struct RetentionPace {
    int batch;
    std::chrono::milliseconds pause;
};
RetentionPace paceAfter(int batch, std::chrono::milliseconds took);

class Retention {
  public:
    Retention(StoreHandle store, int keepDays);
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;
    ~Retention();

  private:
    void run();
    // One pass: every report past the cut, batch by batch; false when stopped meanwhile.
    bool pass();
    // Waits `time`, or less at a stop; false at a stop.
    bool pause(std::chrono::milliseconds time);

    StoreHandle store_;
    const int keepDays_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace netcheck::collector
