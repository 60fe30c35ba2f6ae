// The store's writer and reader threads.
#include "store/store_pool.h"

#include "logs/metrics.h"

namespace netcheck::collector {

namespace {

// The most reports one SQLite transaction takes, and the most bytes of reports that wait.
constexpr std::size_t batchLimit = 512;
constexpr std::size_t queuedBytesLimit = 64 * 1024 * 1024;

// Stands in for the size of a report not yet seen: writesFull() answers true once more than 63 MiB
// wait, since another 1 MiB would pass the 64 MiB limit.
constexpr std::size_t maxReportBytes = 1024 * 1024;  // what a request's body may hold

// Counts the text alone, not the strings' or the queue's own overhead, so the byte limit bounds
// payload rather than memory.
std::size_t sizeOf(const StoredReport& report) {
    std::size_t n = report.peer.size() + report.client.size() + report.carriers.size();
    for (const std::string& field : report.fields) n += field.size();
    return n;
}

}  // namespace

// The threads keep references to elements of writers_ and readers_, so neither vector may change
// until they are joined.
StorePool::StorePool(std::vector<StoreHandle> writers, std::vector<StoreHandle> readers,
                     std::size_t queueLimit)
    : writers_(std::move(writers)), readers_(std::move(readers)), queueLimit_(queueLimit) {
    for (StoreHandle& w : writers_) threads_.emplace_back([this, &w] { writeLoop(*w); });
    for (StoreHandle& r : readers_)
        threads_.emplace_back([this, &r, first = &r == &readers_.front()] {
            // With a single reader the flag is false, or long reads would have no thread to run
            // them.
            readLoop(*r, first && readers_.size() > 1);
        });
}

StorePool::~StorePool() {
    stop();
}

// When this returns false, `done` is never called, so the caller has to report the refusal itself.
bool StorePool::save(StoredReport report, Saved done) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        // Measured before the move empties the report, and kept with it so that the writer
        // subtracts exactly what was added.
        const std::size_t bytes = sizeOf(report);
        if (stopping_ || submissions_.size() >= queueLimit_ ||
            queuedBytes_ + bytes > queuedBytesLimit)
            return false;
        queuedBytes_ += bytes;
        submissions_.push_back({std::move(report), std::move(done), bytes});
    }
    // Writers and readers share one condition variable; waking a single thread could pick one with
    // nothing to do and leave the report waiting.
    wake_.notify_all();
    return true;
}

StorePool::Queued StorePool::queued() {
    const std::lock_guard<std::mutex> guard(lock_);
    return {static_cast<long long>(submissions_.size()), static_cast<long long>(queuedBytes_)};
}

StorePool::Queued StorePool::limits() const {
    return {static_cast<long long>(queueLimit_), static_cast<long long>(queuedBytesLimit)};
}

// Only a forecast: other threads may change the queue before save() is called, and a small report
// may still fit when this says full.
bool StorePool::writesFull() {
    const std::lock_guard<std::mutex> guard(lock_);
    return stopping_ || submissions_.size() >= queueLimit_ ||
           queuedBytes_ + maxReportBytes > queuedBytesLimit;
}

bool StorePool::read(Read job, bool longRead) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (stopping_ || shortReads_.size() + longReads_.size() >= queueLimit_) return false;
        (longRead ? longReads_ : shortReads_).push_back(std::move(job));
    }
    wake_.notify_all();
    return true;
}

void StorePool::writeLoop(Store& store) {
    // With 1300 reports waiting, a lone batching writer takes 512, 512 and then 276.
    const std::size_t batch = batchesWrites(store) ? batchLimit : 1;
    for (;;) {
        std::vector<Submission> taken;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !submissions_.empty(); });
            if (submissions_.empty()) return;  // stopping, and nothing left
            while (!submissions_.empty() && taken.size() < batch) {
                // Given back on taking, not on commit, so reports being written no longer count
                // towards the limit.
                queuedBytes_ -= submissions_.front().bytes;
                taken.push_back(std::move(submissions_.front()));
                submissions_.pop_front();
            }
        }
        std::vector<StoredReport> reports;
        for (Submission& s : taken) reports.push_back(std::move(s.report));
        std::string error;
        const auto started = std::chrono::steady_clock::now();
        // Runs without the lock, so save() goes on accepting reports during the commit.
        const bool stored = saveReports(store, reports, error);
        metrics().commits.observe(std::chrono::steady_clock::now() - started);
        // `done` reads an empty error as success, so a failure without a message must be given
        // one.
        if (stored)
            error.clear();
        else if (error.empty())
            error = "the store did not take the reports";
        // A store that cannot take a write fails what waits too, at once, rather than making
        // each batch behind it wait out the same second.
        if (!error.empty()) {
            const std::lock_guard<std::mutex> guard(lock_);
            while (!submissions_.empty()) {
                taken.push_back(std::move(submissions_.front()));
                submissions_.pop_front();
            }
            // Zero is exact, as the count covers only reports still in the queue.
            queuedBytes_ = 0;
        }
        // Called without the lock, so a callback may use the pool's queues again without deadlock.
        for (Submission& s : taken) s.done(error);
    }
}

void StorePool::readLoop(Store& store, bool shortOnly) {
    for (;;) {
        Read job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [&] {
                return stopping_ || !shortReads_.empty() || (!shortOnly && !longReads_.empty());
            });
            // The short ones first: a page waits for no stream.
            std::deque<Read>& from = !shortReads_.empty() ? shortReads_ : longReads_;
            // The first reader may leave while long reads still wait; the other readers finish
            // those before they end.
            if (from.empty() || (shortOnly && &from == &longReads_)) return;  // stopping
            job = std::move(from.front());
            from.pop_front();
        }
        job(store);
    }
}

// Must not be called from a callback or a read job, as a thread cannot join itself. A second call
// finds the vectors empty and does nothing.
void StorePool::stop() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    // Closed only after the joins, because the loops use these stores until they return.
    writers_.clear();
    readers_.clear();
}

}  // namespace netcheck::collector
