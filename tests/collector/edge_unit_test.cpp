// The collector edge's own rules: targets, forms, sign-in limits, the bounded store queue.
#include <gtest/gtest.h>

#include "routes.h"
#include "server/http.h"
#include "store/store_pool.h"

namespace netcheck::collector {
namespace {

TEST(SplitTarget, OriginAndAbsoluteForms) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/api/ip", "/api/ip", ""},
        {"/dashboard?school=a&x=1", "/dashboard", "school=a&x=1"},
        {"http://collector.example/api/ip", "/api/ip", ""},
        {"HTTPS://collector.example:443/api/ip?x", "/api/ip", "x"},
        {"https://collector.example", "/", ""},
        {"https://collector.example?x", "/", "x"},
        {"/a?b?c", "/a", "b?c"},
    };
    for (const auto& [target, path, query] : cases)
        EXPECT_EQ(splitTarget(target), std::make_pair(std::string(path), std::string(query)))
            << target;
}

TEST(FormValue, DecodesPercentAndPlus) {
    EXPECT_EQ(formValue("token=a%2Bb+c&x=1", "token"), "a+b c");
    EXPECT_EQ(formValue("x=1&token=t", "token"), "t");
    EXPECT_EQ(formValue("tokens=1", "token"), "");
    EXPECT_EQ(formValue("token", "token"), "");
    EXPECT_EQ(formValue("%74oken=v", "token"), "v");
    EXPECT_EQ(formValue("token=%zz%4", "token"), "%zz%4");
}

TEST(SignInLimiter, TenFailuresInAMinuteBlockForAMinute) {
    using namespace std::chrono_literals;
    SignInLimiter limiter;
    const auto t0 = SignInLimiter::Clock::time_point{} + 1000s;
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(limiter.failed("p", t0 + i * 1s));
    EXPECT_FALSE(limiter.blocked("p", t0 + 9s));
    EXPECT_TRUE(limiter.failed("p", t0 + 9s));  // the tenth starts the block, and says so
    EXPECT_TRUE(limiter.blocked("p", t0 + 10s));
    EXPECT_FALSE(limiter.blocked("other", t0 + 10s));
    EXPECT_FALSE(limiter.failed("p", t0 + 20s));  // failures during the block start no new one
    EXPECT_TRUE(limiter.blocked("p", t0 + 68s));
    EXPECT_FALSE(limiter.blocked("p", t0 + 70s));

    // Failures spread wider than a minute never add up to a block.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(limiter.failed("slow", t0 + i * 7s));
    EXPECT_FALSE(limiter.blocked("slow", t0 + 210s));
}

TEST(StorePool, AFullQueueRefusesAtOnce) {
    // No threads to take the work: the queue only fills.
    StorePool pool({}, {}, 2);
    const auto never = [](const std::string&) { FAIL() << "nothing can store it"; };
    EXPECT_TRUE(pool.save({}, never));
    EXPECT_TRUE(pool.save({}, never));
    EXPECT_FALSE(pool.save({}, never));
    EXPECT_TRUE(pool.read([](Store&) {}));
    EXPECT_TRUE(pool.read([](Store&) {}));
    EXPECT_FALSE(pool.read([](Store&) {}));
    pool.stop();
    EXPECT_FALSE(pool.save({}, never));  // a stopped pool takes nothing
}

}  // namespace
}  // namespace netcheck::collector
