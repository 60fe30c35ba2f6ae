#include "platform/https_rules.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace netcheck
