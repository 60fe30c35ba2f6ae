// Clients' shares and budgets.
#include "rules/budgets.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace netcheck::collector {

// Keeps a token bucket per key, refilled only when it is looked at, and counts the open
// connections per key. spend and wait bring a bucket up to `now` through level, which needs lock_
// already held. ConnectionShares takes its own lock before that of its arrivals budget. Each
// admitted connection needs one closed call, told whether established was called for it, or the
// counts drift.
double TokenBuckets::level(Bucket& b, BudgetClock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    // Callers read the clock before taking the lock, so `now` may be earlier than b.at; the bucket
    // then stays as it is.
    if (elapsed > 0) {
        b.tokens = std::min(burst_, b.tokens + elapsed * perSecond_);
        b.at = now;
    }
    return b.tokens;
}

bool TokenBuckets::spend(const std::string& key, double amount, BudgetClock::time_point now) {
    const std::lock_guard<std::mutex> guard(lock_);
    // Forgetting a full bucket loses nothing, as a new key starts full.
    if (buckets_.size() >= pruneAt_) {  // forget those that are full again
        for (auto it = buckets_.begin(); it != buckets_.end();)
            it = level(it->second, now) >= burst_ ? buckets_.erase(it) : std::next(it);
        // If 3000 keys remain, the next sweep waits for 6000, so sweeps stay rare.
        pruneAt_ = std::max<std::size_t>(pruneAt_, 2 * buckets_.size());
    }
    auto [it, made] = buckets_.try_emplace(key, Bucket{burst_, now});
    if (level(it->second, now) < amount) return false;
    it->second.tokens -= amount;
    return true;
}

std::chrono::seconds TokenBuckets::wait(const std::string& key, double amount,
                                        BudgetClock::time_point now) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto it = buckets_.find(key);
    if (it == buckets_.end()) return std::chrono::seconds(0);
    // Capped at the burst, the most a bucket refills to. 1.2 tokens missing at 0.5 a second is 2.4
    // s, rounded up to 3.
    const double missing = std::min(amount, burst_) - level(it->second, now);
    return std::chrono::seconds(
        missing <= 0 ? 0 : static_cast<long long>(std::ceil(missing / perSecond_)));
}

std::size_t TokenBuckets::keys() {
    const std::lock_guard<std::mutex> guard(lock_);
    return buckets_.size();
}

ConnectionShares::Admission ConnectionShares::admit(const std::string& key,
                                                    BudgetClock::time_point now) {
    const std::lock_guard<std::mutex> guard(lock_);
    Share& s = shares_[key];
    const bool full = s.open >= perClient_ || s.unestablished >= unestablished_;
    // A full share is refused before spend runs, so it costs no arrival.
    if (full || !arrivals_.spend(key, 1, now)) {
        // Drops the entry that shares_[key] may just have made.
        if (s.open == 0) shares_.erase(key);
        return full ? Admission::tooMany : Admission::tooFast;
    }
    ++s.open;
    ++s.unestablished;
    return Admission::admitted;
}

void ConnectionShares::established(const std::string& key) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (const auto it = shares_.find(key); it != shares_.end()) --it->second.unestablished;
}

void ConnectionShares::closed(const std::string& key, bool established) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto it = shares_.find(key);
    if (it == shares_.end()) return;
    if (!established) --it->second.unestablished;
    if (--it->second.open == 0) shares_.erase(it);
}

int ConnectionShares::open(const std::string& key) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto it = shares_.find(key);
    return it == shares_.end() ? 0 : it->second.open;
}

}  // namespace netcheck::collector
