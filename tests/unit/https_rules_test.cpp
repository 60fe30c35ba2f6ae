/*
 * Checks the decisions behind an HTTPS request apart from any network: connect limits, redirects,
 * which bodies are read, how much error text is kept and which timeouts WinHTTP is given. The
 * functions under test get plain values such as a status or the time left, so tables can cover the
 * edges. KeptText is the exception, as it builds up state over several calls.
 */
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

// 307 and 308 are followed with the method kept, while 301, 302 and 303 turn the request into a
// GET. Other 3xx statuses, such as 304, are not followed.
TEST(RedirectRules, WhichAreFollowedAndHow) {
    for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(isFollowedRedirect(status)) << status;
    for (long status : {200, 300, 304, 305, 306, 309, 404})
        EXPECT_FALSE(isFollowedRedirect(status)) << status;
    for (long status : {301, 302, 303}) EXPECT_TRUE(redirectBecomesGet(status)) << status;
    for (long status : {307, 308}) EXPECT_FALSE(redirectBecomesGet(status)) << status;
}

// The two modes are opposites around 200 exactly, so a 201 counts as an error text for the POST
// although it is a success status.
TEST(BodyRules, TheGetReadsOnlyA200AndThePostEverythingElse) {
    EXPECT_TRUE(bodyIsRead(BodyWanted::onlyOn200, 200));
    EXPECT_FALSE(bodyIsRead(BodyWanted::onlyOn200, 404));
    EXPECT_FALSE(bodyIsRead(BodyWanted::unless200, 200));
    EXPECT_TRUE(bodyIsRead(BodyWanted::unless200, 201));
}

// A body that breaks off is still useful as error text, so only the unless200 mode keeps it.
TEST(BodyRules, TheGetReadsItsFirstValueAndThePostItsWholeErrorText) {
    EXPECT_TRUE(readsFirstValueOnly(BodyWanted::onlyOn200));
    EXPECT_FALSE(readsFirstValueOnly(BodyWanted::unless200));
    EXPECT_FALSE(keepsBodyCutShort(BodyWanted::onlyOn200));
    EXPECT_TRUE(keepsBodyCutShort(BodyWanted::unless200));
}

// The error text as the pieces of a body arrive: kept whole up to the limit, else cut there
// where a character ends.
TEST(KeptErrorText, HoldsTheFirstMebibyteCutAtAWholeCharacter) {
    const std::size_t limit = keptErrorTextLimit;
    // Three bytes short of the limit, so that a three-byte character placed next ends exactly on
    // it and one or two extra letters push it across.
    const std::string fill(limit - 3, 'a');
    struct Row {
        const char* name;
        std::string body;
        std::size_t kept;
    };
    // The third value is the size after cutting. In "characterCrossesByOne" the character starts
    // at limit - 2 and would end at limit + 1, so it is dropped whole and limit - 2 bytes stay.
    // Bytes that form no character give no reason to step back, and the cut falls at the limit
    // itself.
    const Row rows[] = {
        {"short", "服务维护中", 15},
        {"exactlyTheLimit", std::string(limit, 'x'), limit},
        {"oneByteOver", std::string(limit + 1, 'x'), limit},
        {"characterEndsAtTheLimit", fill + "中x", limit},
        {"characterCrossesByOne", fill + "a中", limit - 2},
        {"characterCrossesByTwo", fill + "aa中", limit - 1},
        {"fourBytesCrossing", fill + "\U0001F600", limit - 3},
        {"notUtf8IsNeverCut", fill + "a\xff\xfe\xfd", limit},
        {"continuationsWithoutALead", fill + "\x80\x80\x80\x80", limit},
        {"leadWithoutItsContinuations",
         fill + "a\xe4"
                "b",
         limit},
    };
    for (const Row& row : rows) {
        // The result must not depend on how the network splits the body, so each row is fed in
        // large pieces, in pieces of seven bytes that can split a character, and in one go.
        for (std::size_t piece : {std::size_t{1} << 16, std::size_t{7}, row.body.size()}) {
            KeptText kept;
            for (std::size_t at = 0; at < row.body.size(); at += piece)
                kept.take(std::string_view(row.body).substr(at, piece));
            kept.take(std::string(4096, 'z'));  // whatever follows the limit is dropped
            // A body below the limit still has room, so the 4096 letters are added in full. Once
            // the text has been cut they must not be, even where the cut left one to three bytes
            // free.
            const std::size_t expected =
                row.body.size() < limit ? row.body.size() + 4096 : row.kept;
            EXPECT_EQ(kept.text.size(), expected) << row.name << " in pieces of " << piece;
            // Only the shared prefix is compared, because the kept text can be longer than the
            // body (letters added) or shorter (cut).
            EXPECT_EQ(kept.text.compare(0, std::min(expected, row.body.size()), row.body, 0,
                                        std::min(expected, row.body.size())),
                      0)
                << row.name;
        }
    }
}

// What the WinHTTP backend hands to WinHttpSetTimeouts and to the answer's own limit.
TEST(WinHttpTimeouts, EveryLimitIsSetToWhatTheRequestKeeps) {
    // An empty timeLeft means the request has no overall limit. The numbers are milliseconds.
    struct Row {
        const char* name;
        std::optional<milliseconds> timeLeft;
        int resolve, connect, send, receive;
        std::uint32_t receiveResponse;
    };
    // The response limit marks "no limit" with this value, whereas send and receive use 0 for it.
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
    // Name lookup and connecting take the smaller of 30 s and the time left: with 60 s left they
    // get 30'000 while the other three get 60'000.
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
