#include "platform/https_rules.h"

#include <gtest/gtest.h>

#include "platform/winhttp_limits.h"

namespace netcheck {
namespace {

using std::chrono::milliseconds;

TEST(ConnectLimits, EachPhaseHasItsOwn) {
    EXPECT_EQ(connectLimitStruck(ConnectPhase::connecting, milliseconds(29'999)), nullptr);
    EXPECT_STREQ(connectLimitStruck(ConnectPhase::connecting, milliseconds(30'001)),
                 "connection not established within 30 seconds");
    EXPECT_EQ(connectLimitStruck(ConnectPhase::handshaking, milliseconds(9'999)), nullptr);
    EXPECT_STREQ(connectLimitStruck(ConnectPhase::handshaking, milliseconds(10'001)),
                 "TLS handshake timeout");
    EXPECT_EQ(connectLimitStruck(ConnectPhase::connected, std::chrono::hours(24)), nullptr);
}

TEST(RedirectRules, WhichAreFollowedAndHow) {
    for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(isFollowedRedirect(status)) << status;
    for (long status : {200, 300, 304, 305, 306, 309, 404})
        EXPECT_FALSE(isFollowedRedirect(status)) << status;
    for (long status : {301, 302, 303}) EXPECT_TRUE(redirectBecomesGet(status)) << status;
    for (long status : {307, 308}) EXPECT_FALSE(redirectBecomesGet(status)) << status;
}

TEST(BodyRules, TheGetReadsOnlyA200AndThePostEverythingElse) {
    EXPECT_TRUE(bodyIsRead(BodyWanted::onlyOn200, 200));
    EXPECT_FALSE(bodyIsRead(BodyWanted::onlyOn200, 404));
    EXPECT_FALSE(bodyIsRead(BodyWanted::unless200, 200));
    EXPECT_TRUE(bodyIsRead(BodyWanted::unless200, 201));
}

TEST(BodyRules, TheGetReadsItsFirstValueAndThePostItsWholeErrorText) {
    EXPECT_TRUE(readsFirstValueOnly(BodyWanted::onlyOn200));
    EXPECT_FALSE(readsFirstValueOnly(BodyWanted::unless200));
    EXPECT_FALSE(keepsBodyCutShort(BodyWanted::onlyOn200));
    EXPECT_TRUE(keepsBodyCutShort(BodyWanted::unless200));
}

// What the WinHTTP backend hands to WinHttpSetTimeouts and to the answer's own limit.
TEST(WinHttpTimeouts, EveryLimitIsSetToWhatTheRequestKeeps) {
    struct Row {
        const char* name;
        std::optional<milliseconds> timeLeft;
        int resolve, connect, send, receive;
        std::uint32_t receiveResponse;
    };
    constexpr std::uint32_t infinite = 0xFFFFFFFF;
    const Row rows[] = {
        // The upload: 30 s to look up the name and to connect, then no limit at all.
        {"upload", std::nullopt, 30'000, 30'000, 0, 0, infinite},
        // The public address: nothing longer than what is left of its 5 s.
        {"publicAddress", milliseconds(5'000), 5'000, 5'000, 5'000, 5'000, 5'000},
        {"publicAddressLate", milliseconds(1'234), 1'234, 1'234, 1'234, 1'234, 1'234},
        // Never 0, which WinHTTP takes for no limit.
        {"deadlinePassed", milliseconds(0), 1, 1, 1, 1, 1},
        {"deadlineLongPassed", milliseconds(-50), 1, 1, 1, 1, 1},
        // A long overall limit keeps the connect limit.
        {"longOverallLimit", milliseconds(60'000), 30'000, 30'000, 60'000, 60'000, 60'000},
    };
    for (const Row& r : rows) {
        const WinHttpTimeouts t = winHttpTimeouts(r.timeLeft);
        EXPECT_EQ(t.resolve, r.resolve) << r.name;
        EXPECT_EQ(t.connect, r.connect) << r.name;
        EXPECT_EQ(t.send, r.send) << r.name;
        EXPECT_EQ(t.receive, r.receive) << r.name;
        EXPECT_EQ(t.receiveResponse, r.receiveResponse) << r.name;
    }
}

}  // namespace
}  // namespace netcheck
