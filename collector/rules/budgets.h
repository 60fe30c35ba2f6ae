// What one client may take of the service: its share of the connections, and budgets that
// refill with time (new connections, submissions, their bytes). Pure bookkeeping, with the time
// given by the caller; each is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace netcheck::collector {

using BudgetClock = std::chrono::steady_clock;

// A budget per key that refills at `perSecond` up to `burst`; spending more than is there is
// refused and spends nothing. Keys that are full again are forgotten, so the map holds only
// those that spent lately.
class TokenBuckets {
  public:
    TokenBuckets(double perSecond, double burst) : perSecond_(perSecond), burst_(burst) {}

    // Spends `amount` of the key's budget; false (and nothing spent) when there is not as much.
    bool spend(const std::string& key, double amount, BudgetClock::time_point now);
    // How long until `amount` could be spent, for a Retry-After.
    std::chrono::seconds wait(const std::string& key, double amount, BudgetClock::time_point now);
    std::size_t keys();

  private:
    struct Bucket {
        double tokens;
        BudgetClock::time_point at;
    };
    double level(Bucket& b, BudgetClock::time_point now) const;

    const double perSecond_, burst_;
    std::mutex lock_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::size_t pruneAt_ = 4096;
};

// Open connections per key: at most `perClient`, of which at most `unestablished` have not yet
// finished a request header (the cheap way to hold a slot), and new ones no faster than the
// connection budget allows.
class ConnectionShares {
  public:
    enum class Admission { admitted, tooMany, tooFast };

    ConnectionShares(int perClient, int unestablished, double newPerSecond, double newBurst)
        : perClient_(perClient), unestablished_(unestablished), arrivals_(newPerSecond, newBurst) {}

    Admission admit(const std::string& key, BudgetClock::time_point now);
    void established(const std::string& key);
    void closed(const std::string& key, bool established);
    int open(const std::string& key);

  private:
    struct Share {
        int open = 0, unestablished = 0;
    };
    const int perClient_, unestablished_;
    TokenBuckets arrivals_;
    std::mutex lock_;
    std::unordered_map<std::string, Share> shares_;
};

}  // namespace netcheck::collector
