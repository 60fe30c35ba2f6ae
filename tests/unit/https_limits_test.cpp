/*
 * Checks that connectLimitStruck returns null while a phase is within its time and a message once
 * it has run over.
 */
#include "platform/https_limits.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using std::chrono::milliseconds;

// The values lie one millisecond either side of 30 s and 10 s; a finished connection has no limit,
// even after a day.
TEST(ConnectLimits, EachPhaseHasItsOwn) {
    EXPECT_EQ(connectLimitStruck(ConnectPhase::connecting, milliseconds(29'999)), nullptr);
    EXPECT_STREQ(connectLimitStruck(ConnectPhase::connecting, milliseconds(30'001)),
                 "connection not established within 30 seconds");
    EXPECT_EQ(connectLimitStruck(ConnectPhase::handshaking, milliseconds(9'999)), nullptr);
    EXPECT_STREQ(connectLimitStruck(ConnectPhase::handshaking, milliseconds(10'001)), "TLS handshake timeout");
    EXPECT_EQ(connectLimitStruck(ConnectPhase::connected, std::chrono::hours(24)), nullptr);
}

}  // namespace
}  // namespace netcheck
