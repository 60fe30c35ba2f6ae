// The readiness probe's thread.
#include "server/readiness.h"

#include "logs/metrics.h"

namespace netcheck::collector {

struct ReadinessProbe::State {
    Readiness& readiness;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool inFlight = false;  // a read is queued or running; none is added beside it
    int reads = 0;          // every twentieth also counts the reports and schools, for metrics

    explicit State(Readiness& r) : readiness(r) {}
    void failed(std::string problem) {
        readiness.answeredAt = 0;
        const std::lock_guard<std::mutex> guard(readiness.lock);
        readiness.problem = std::move(problem);
    }
};

ReadinessProbe::ReadinessProbe(StorePool& pool, Readiness& readiness)
    : state_(std::make_shared<State>(readiness)) {
    readiness.writesFull = [&pool] { return pool.writesFull(); };
    thread_ = std::thread([&pool, state = state_] {
        constexpr std::chrono::milliseconds every{250};
        std::unique_lock<std::mutex> guard(state->lock);
        while (!state->wake.wait_for(guard, every, [&] { return state->stopping; })) {
            if (state->inFlight) continue;  // the last one has not answered yet
            state->inFlight = true;
            guard.unlock();
            const bool counted = state->reads++ % 20 == 0;
            const bool queued = pool.read([state, counted](Store& store) {
                std::string error;
                if (storeAnswers(store, error)) {
                    state->readiness.answeredAt =
                        Readiness::Clock::now().time_since_epoch().count();
                    if (counted) {
                        metrics().storedReports = countReports(store);
                        metrics().storedSchools = countSchools(store, {});
                    }
                } else {  // not ready from now on, until a read answers again
                    state->failed(error);
                }
                const std::lock_guard<std::mutex> done(state->lock);
                state->inFlight = false;
            });
            guard.lock();
            if (!queued) {
                state->inFlight = false;
                state->failed("the readers' queue is full");
            }
        }
    });
}

ReadinessProbe::~ReadinessProbe() {
    {
        const std::lock_guard<std::mutex> guard(state_->lock);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    thread_.join();
}

}  // namespace netcheck::collector
