/*
 * Checks address text in both directions and the joining of endpoint addresses. Expected strings
 * pin how IPv4 and IPv6 bytes are written, with the system's inet_pton turning the table's IPv6
 * texts into bytes, so the writer is tested without our parser. The parsers are then held to
 * inet_pton over one list of good and bad texts, for acceptance and for the bytes read. The
 * remaining tests cover which texts count as IPv4 and how a base address meets its path.
 */
#include "text/address.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "text/endpoint.h"

namespace netcheck {
namespace {

// A text the system can't parse fails the running test but still returns: EXPECT is used since
// gtest's ASSERT can't leave a function that returns a value.
IPv6Bytes v6(const char* text) {
    IPv6Bytes bytes{};
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return bytes;
}

TEST(AddressText, IPv4IsDottedDecimalWithoutLeadingZeros) {
    EXPECT_EQ(ipv4Text({192, 168, 1, 20}), "192.168.1.20");
    EXPECT_EQ(ipv4Text({0, 0, 0, 0}), "0.0.0.0");
    EXPECT_EQ(ipv4Text({255, 255, 255, 255}), "255.255.255.255");
    EXPECT_EQ(ipv4Text({10, 0, 7, 1}), "10.0.7.1");
}

// gtest finds PrintTo by the argument's type and names a failing case by its input instead of
// dumping the struct's bytes.
struct V6Case {
    const char* in;
    const char* out;
    friend void PrintTo(const V6Case& c, std::ostream* os) { *os << c.in; }
};

class IPv6TextTest : public testing::TestWithParam<V6Case> {};

TEST_P(IPv6TextTest, ShortestForm) {
    EXPECT_EQ(ipv6Text(v6(GetParam().in)), GetParam().out);
}

// In the mapped case ::ffff:a00:5 the last two groups are the four bytes: 0a 00 00 05, hence
// 10.0.0.5. Input is normalised by the trip through bytes, so upper case and leading zeros in a
// row test only the writer.
INSTANTIATE_TEST_SUITE_P(
    Table, IPv6TextTest,
    testing::Values(V6Case{"0:0:0:0:0:0:0:0", "::"}, V6Case{"0:0:0:0:0:0:0:1", "::1"},
                    V6Case{"1:0:0:0:0:0:0:0", "1::"},
                    V6Case{"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
                    V6Case{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
                    V6Case{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
                    V6Case{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // equal runs: the first
                    V6Case{"fe80::1:2", "fe80::1:2"},
                    V6Case{"::ffff:221.0.0.130", "221.0.0.130"},  // IPv4-mapped
                    V6Case{"::ffff:a00:5", "10.0.0.5"},
                    V6Case{"::1.2.3.4", "::102:304"},  // IPv4-compatible is not mapped
                    V6Case{"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
                    V6Case{"64:ff9b::1.2.3.4", "64:ff9b::102:304"}));

// glibc's parser is the reference for which texts are IPv4 or IPv6 addresses.
TEST(AddressParsing, AgreesWithTheSystemParser) {
#ifdef _WIN32
    // The skip returns from the test at run time; the rest of the body is still compiled on
    // Windows.
    GTEST_SKIP() << "the reference is glibc's parser; Windows' differs on leading zeros";
#endif
    const char* texts[] = {
        "0.0.0.0",
        "1.2.3.4",
        "255.255.255.255",
        "256.1.1.1",
        "01.2.3.4",
        "1.2.3",
        "1.2.3.4.5",
        "1..3.4",
        "1.2.3.4 ",
        " 1.2.3.4",
        "1.2.3.-4",
        "1.2.3.4a",
        "",
        "0x1.2.3.4",
        "::",
        "::1",
        "1::",
        "1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8",
        "1:2:3:4:5:6::7:8",
        "1::2::3",
        "1:::2",
        ":1",
        "1:",
        "12345::",
        "abcd:EF01::",
        "g::",
        "::ffff:1.2.3.4",
        "::ffff:1.2.3",
        "::ffff:1.2.3.04",
        "1.2.3.4::",
        "::1.2.3.4:5",
        "0:0:0:0:0:ffff:1.2.3.4",
        "1:2:3:4:5:6:7:1.2.3.4",
        "1:2:3:4:5:6:1.2.3.4",
        "fe80::1%1",
        "::ffff:0:0",
        "[::1]",
        "1:2:3:4:5:6:7:8::",
    };
    for (const char* text : texts) {
        // Neither buffer is initialised, so each is read only after inet_pton has returned 1 for
        // it.
        unsigned char v4[4], v6[16];
        const bool systemV4 = inet_pton(AF_INET, text, v4) == 1;
        const bool systemV6 = inet_pton(AF_INET6, text, v6) == 1;
        const auto ours4 = parseIPv4(text);
        const auto ours6 = parseIPv6(text);
        EXPECT_EQ(ours4.has_value(), systemV4) << text;
        EXPECT_EQ(ours6.has_value(), systemV6) << text;
        // The checks above don't stop the test, so after a disagreement one side may hold no
        // bytes; they are compared only when both parsed.
        if (ours4 && systemV4) {
            EXPECT_TRUE(std::equal(ours4->begin(), ours4->end(), v4)) << text;
        }
        if (ours6 && systemV6) {
            EXPECT_TRUE(std::equal(ours6->begin(), ours6->end(), v6)) << text;
        }
    }
}

TEST(AddressParsing, IPv4Form) {
    EXPECT_TRUE(hasIPv4Form("10.0.0.5"));
    EXPECT_TRUE(hasIPv4Form("::ffff:10.0.0.5"));
    EXPECT_TRUE(hasIPv4Form("::ffff:a00:5"));
    // Case and leading zeros within a group don't matter: 0A00:0005 is again 10.0.0.5.
    EXPECT_TRUE(hasIPv4Form("0000:0000:0000:0000:0000:FFFF:0A00:0005"));
    EXPECT_FALSE(hasIPv4Form("::1.2.3.4"));
    EXPECT_FALSE(hasIPv4Form("fe80::1"));
    // A zone suffix, a leading zero in a decimal part or a trailing newline is enough to refuse an
    // otherwise good address.
    EXPECT_FALSE(hasIPv4Form("::ffff:10.0.0.5%3"));
    EXPECT_FALSE(hasIPv4Form("10.0.0.05"));
    EXPECT_FALSE(hasIPv4Form("10.0.0.5\n"));
}

// The whole run of slashes at the end goes, while a path already in the base, such as /base,
// stays.
TEST(Endpoint, TrailingSlashesAreRemovedBeforeThePath) {
    EXPECT_EQ(endpointURL("https://c.example.org/", "/api/ip"), "https://c.example.org/api/ip");
    EXPECT_EQ(endpointURL("https://c.example.org//", "/api/client_submit"),
              "https://c.example.org/api/client_submit");
    EXPECT_EQ(endpointURL("https://c.example.org/base///", "/api/ip"),
              "https://c.example.org/base/api/ip");
    EXPECT_EQ(endpointURL("https://c.example.org", "/api/ip"), "https://c.example.org/api/ip");
}

}  // namespace
}  // namespace netcheck
