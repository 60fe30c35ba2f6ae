// The store's own threads, so that no database call ever runs on an I/O thread. Writers take
// submissions from one queue (on SQLite one writer commits everything that has arrived in one
// transaction; on PostgreSQL each writer has its own connection and commits each report
// alone); readers, on connections of their own, serve the dashboard, so a reader never waits
// behind a writer. Both queues are bounded: a full queue refuses at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace netcheck::collector {

class StorePool {
  public:
    // Called on a writer thread once the report's transaction committed (`error` empty) or
    // failed.
    using Saved = std::function<void(const std::string& error)>;
    using Read = std::function<void(Store&)>;

    StorePool(std::vector<StoreHandle> writers, std::vector<StoreHandle> readers,
              std::size_t queueLimit);
    StorePool(const StorePool&) = delete;
    StorePool& operator=(const StorePool&) = delete;
    ~StorePool();

    // False, at once, when the queue is full. A long read (a stream that goes at its client's
    // pace) never runs on the first reader, which is kept for short pages.
    bool save(StoredReport report, Saved done);
    bool read(Read job, bool longRead = false);

    // Whether the next report would be refused for want of room; what waits to be stored.
    bool writesFull();
    struct Queued {
        long long reports = 0, bytes = 0;
    };
    Queued queued();
    // What the queue holds before a report is refused: reports, and their bytes.
    Queued limits() const;

    // Finishes what is queued, then ends the threads and closes the connections.
    void stop();

  private:
    struct Submission {
        StoredReport report;
        Saved done;
        std::size_t bytes = 0;
    };
    void writeLoop(Store& store);
    void readLoop(Store& store, bool shortOnly);

    std::vector<StoreHandle> writers_, readers_;
    std::size_t queueLimit_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Submission> submissions_;
    std::size_t queuedBytes_ = 0;
    std::deque<Read> shortReads_, longReads_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace netcheck::collector
