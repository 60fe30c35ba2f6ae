/*
 * Feeds literal input to the collector's input rules and compares what comes back: a submitted
 * JSON body becomes a record, probe text becomes carrier labels, a peer and its forwarding lines
 * become one client address, and command-line words become settings. A refused body or range gives
 * an empty result, while refused settings come back as a string in place of a Settings. The client
 * address test leans on the range parser, since trusted proxies are parsed into networks before
 * the walk. The body constant at the top is shared by the record tests, which cut and splice it,
 * so its member order matters to them.
 */
#include <gtest/gtest.h>

#include "rules/client_address.h"
#include "rules/record.h"
#include "settings.h"

namespace netcheck::collector {
namespace {

const std::string complete =
    R"j({"school":"一中","local_ip":"10.0.0.5","public_ip":"203.0.113.7","configured_dns":"10.0.0.1",)j"
    R"j("interfaces_info":"A|10.0.0.5|10.0.0.1","routes":"r\r\n","outbound_if":"A (10.0.0.5)",)j"
    R"j("c4_result":"221.0.0.130 (联通)"})j";

TEST(ReadRecord, TheAgentsRecord) {
    const auto r = readRecord(complete);
    // Stops the test on a refusal, as the lines below dereference the optional.
    ASSERT_TRUE(r);
    // Positions follow the member order of the constant above: school is 0, routes is 5 and
    // c4_result is 7.
    EXPECT_EQ((*r)[0], "一中");
    EXPECT_EQ((*r)[5], "r\r\n");
    EXPECT_EQ((*r)[7], "221.0.0.130 (联通)");
    // Member order does not matter.
    EXPECT_TRUE(readRecord(R"j({"c4_result":"","outbound_if":"","routes":"","interfaces_info":"",)j"
                           R"j("configured_dns":"","public_ip":"","local_ip":"","school":""})j"));
}

TEST(ReadRecord, Refusals) {
    // The spliced bodies replace the school member and then resume at the opening quote of a later
    // key, so the rest stays well formed. The body with school twice resumes at public_ip and so
    // leaves out local_ip: it still has eight members, and a check that only counted them would
    // let it through.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"j("school")j",
        complete + " trailing",
        R"j({"school":"a"})j",                                           // missing members
        complete.substr(0, complete.size() - 1) + R"j(,"extra":"x"})j",  // an extra member
        std::string(R"j({"school":1,)j") +
            complete.substr(complete.find("\"local_ip")),  // not a string
        std::string(R"j({"school":null,)j") + complete.substr(complete.find("\"local_ip")),
        std::string(R"j({"school":"a","school":"b",)j") +
            complete.substr(complete.find("\"public_ip")),
        std::string(R"j({"school":[0,0,0,0],)j") + complete.substr(complete.find("\"local_ip")),
        std::string(R"j({"school":{"school":"a"},)j") +
            complete.substr(complete.find("\"local_ip")),
        std::string(R"j({"school" "a",)j") + complete.substr(complete.find("\"local_ip")),
        std::string(R"j({,"school":"a",)j") + complete.substr(complete.find("\"local_ip")),
        R"j({"school":"unterminated)j",
        "{}",
        complete + complete,
    };
    // The body is printed on failure, as the cases have no names.
    for (const std::string& body : cases) EXPECT_FALSE(readRecord(body)) << body;
}

TEST(ReadRecord, WhiteSpaceEscapesAndWhatNoStoreKeeps) {
    const auto r = readRecord(
        " {\t\"school\" : \"a\\u0000b\\u4e00\xff\" ,\r\n"
        R"j("local_ip":"","public_ip":"","configured_dns":"","interfaces_info":"","routes":"",)j"
        R"j("outbound_if":"","c4_result":"\"q\""} )j");
    ASSERT_TRUE(r);
    // A NUL becomes U+FFFD, as text that is not UTF-8 does.
    EXPECT_EQ((*r)[ReportField::school],
              "a\xEF\xBF\xBD"
              "b\xE4\xB8\x80\xEF\xBF\xBD");
    EXPECT_EQ((*r)[ReportField::c4Result], "\"q\"");
}

TEST(CarrierLabels, FromTheProbeText) {
    EXPECT_EQ(carrierLabels("221.0.0.130 (联通)"), (std::vector<std::string>{"联通"}));
    // A label seen twice is returned once, at its first place: 移动 comes from both the first and
    // the third answer.
    EXPECT_EQ(carrierLabels("112.0.0.139 (移动), 2001:db8::1 (未知), 112.0.0.139 (移动)"),
              (std::vector<std::string>{"移动", "未知"}));
    // Failure text has no bracketed part, so it gives no label rather than a wrong one.
    EXPECT_TRUE(carrierLabels("解析失败: lookup probe.example: no such host").empty());
    EXPECT_TRUE(carrierLabels("").empty());
    // Only the group that ends an entry counts: of "b (y) (z)" the z is kept and the y dropped.
    EXPECT_EQ(carrierLabels("a (x), b (y) (z)"), (std::vector<std::string>{"x", "z"}));
    // Text made to cost work: every " (" against one ")", and labels too long to be one.
    std::string hostile;
    // Builds 400,000 bytes of openings. A search that ran on to the end from each opening would
    // take quadratic time; the label is what follows the last opening, x.
    for (int i = 0; i < 200'000; ++i) hostile += " (";
    hostile += "x)";
    EXPECT_EQ(carrierLabels(hostile), (std::vector<std::string>{"x"}));
    // The label is 33 bytes long, which is already too many.
    EXPECT_TRUE(carrierLabels("a (" + std::string(33, 'l') + ")").empty());
}

TEST(ClientAddress, XForwardedForOnlyFromTrustedProxies) {
    using Lines = std::vector<std::string>;
    const Lines none, proxy = {"10.0.0.9"}, twoProxies = {"10.0.0.9", "10.0.0.8"},
                      ranges = {"10.0.0.0/8", "2001:db8:f::/48"};
    struct Row {
        const char* peer;
        Lines forwardedFor;
        // A reference, so the lists named above must outlive the rows.
        const Lines& trusted;
        const char* client;
    };
    const Row rows[] = {
        {"198.51.100.4", {"203.0.113.1"}, none, "198.51.100.4"},
        {"198.51.100.4", {"203.0.113.1"}, proxy, "198.51.100.4"},  // the peer is not trusted
        {"10.0.0.9", {"203.0.113.1"}, proxy, "203.0.113.1"},
        {"10.0.0.9", {}, proxy, "10.0.0.9"},
        {"10.0.0.9", {"1.1.1.1, 203.0.113.1"}, proxy, "203.0.113.1"},  // the right end
        {"10.0.0.9", {"203.0.113.1, 10.0.0.8"}, twoProxies, "203.0.113.1"},
        // Every line counts, in order: a client's own line before the proxy's is still read
        // from the right, so it cannot put itself last.
        {"10.0.0.9", {"6.6.6.6", "203.0.113.1"}, proxy, "203.0.113.1"},
        {"10.0.0.9", {"203.0.113.1", "10.0.0.8"}, twoProxies, "203.0.113.1"},
        // An entry that is not an address ends the walk: the last trusted hop's peer.
        {"10.0.0.9", {"203.0.113.1, not-an-address"}, proxy, "10.0.0.9"},
        {"10.0.0.9", {"garbage, 10.0.0.8"}, twoProxies, "10.0.0.8"},
        {"10.0.0.9", {"203.0.113.7, garbage, 10.0.0.8"}, twoProxies, "10.0.0.8"},
        // Ranges.
        {"10.200.3.4", {"203.0.113.1, 10.1.1.1"}, ranges, "203.0.113.1"},
        {"11.0.0.1", {"203.0.113.1"}, ranges, "11.0.0.1"},
        {"2001:db8:f:1::5", {"2001:db8::9"}, ranges, "2001:db8::9"},
        {"2001:db8:e::5", {"2001:db8::9"}, ranges, "2001:db8:e::5"},
        {"::ffff:198.51.100.4", {}, none, "198.51.100.4"},
        {"::ffff:10.0.0.9", {" 2001:DB8::1 "}, proxy, "2001:db8::1"},
    };
    // value() throws on a range that does not parse, so a typing error in the table fails the test
    // instead of quietly shortening the trusted list.
    const auto networks = [](const Lines& ranges) {
        std::vector<Network> read;
        for (const std::string& range : ranges) read.push_back(parseNetwork(range).value());
        return read;
    };
    // back() on an empty vector is undefined, hence the check in the message.
    for (const Row& r : rows)
        EXPECT_EQ(clientAddress(r.peer, r.forwardedFor, networks(r.trusted)), r.client)
            << r.peer << " " << (r.forwardedFor.empty() ? "" : r.forwardedFor.back());
}

TEST(ParseNetwork, AddressesAndRanges) {
    // A bare address is accepted like a range, and both ends of the prefix length are allowed: 0
    // and 32 for IPv4, 0 and 128 for IPv6.
    for (const char* good : {"10.0.0.9", "10.0.0.0/8", "0.0.0.0/0", "::1", "2001:db8::/32",
                             "::ffff:10.0.0.9", "::/0", "10.0.0.0/32", "2001:db8::/128"})
        EXPECT_TRUE(parseNetwork(good)) << good;
    for (const char* bad : {"proxy.example", "10.0.0.0/33", "2001:db8::/129", "10.0.0.0/",
                            "10.0.0.0/-1", "10.0.0.0/8/8", "", "10.0.0.0/ 8"})
        EXPECT_FALSE(parseNetwork(bad)) << bad;
}

TEST(Settings, GoodAndBad) {
    const auto good = parseSettings(
        {"--listen", "0.0.0.0:443", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--trusted-proxy",
         "::ffff:10.0.0.9", "--database", "sqlite:/var/r.db", "--max-connections", "200",
         "--trusted-proxy", "10.0.0.0/8", "--database-connections", "8"});
    // std::get throws if the variant holds the error string, so the test stops here first.
    ASSERT_TRUE(std::holds_alternative<Settings>(good));
    const Settings& s = std::get<Settings>(good);
    EXPECT_EQ(s.host, "0.0.0.0");
    EXPECT_EQ(s.port, 443);
    // The option may be repeated. Its values gather in the order given and keep the spelling they
    // were given in.
    EXPECT_EQ(s.trustedProxies, (std::vector<std::string>{"::ffff:10.0.0.9", "10.0.0.0/8"}));
    EXPECT_EQ(s.maxConnections, 200);
    EXPECT_EQ(s.databaseConnections, 8);
    // Plain HTTP is accepted here because [::1] is loopback; the brackets keep the address's
    // colons apart from the port's.
    EXPECT_TRUE(std::holds_alternative<Settings>(
        parseSettings({"--plain-http", "--listen", "[::1]:8080"})));
    // Help needs neither TLS files nor --plain-http, though an empty command line is refused.
    EXPECT_TRUE(std::get<Settings>(parseSettings({"--help"})).help);

    const auto limits = parseSettings(
        {"--plain-http", "--max-connections-per-client", "8", "--submissions-per-client", "30",
         "--submission-bytes-per-client", "512K", "--max-buffered-bytes", "1G", "--min-free-disk",
         "0", "--unlimited-clients", "198.51.100.0/24,2001:db8::/48", "--keep-days", "365"});
    ASSERT_TRUE(std::holds_alternative<Settings>(limits));
    const Settings& l = std::get<Settings>(limits);
    EXPECT_EQ(l.maxConnectionsPerClient, 8);
    EXPECT_EQ(l.submissionsPerClient, 30);
    // Suffixes are powers of 1024, so 512K is 524,288 bytes.
    EXPECT_EQ(l.submissionBytesPerClient, 512 * 1024);
    EXPECT_EQ(l.maxBufferedBytes, 1LL << 30);
    // Zero is a valid value here, whereas --max-buffered-bytes 0 is refused below.
    EXPECT_EQ(l.minFreeDisk, 0);
    EXPECT_EQ(l.keepDays, 365);
    // One option with a comma list gives one entry for each range.
    EXPECT_EQ(l.unlimitedClients, (std::vector<std::string>{"198.51.100.0/24", "2001:db8::/48"}));
    const Settings defaults = std::get<Settings>(parseSettings({"--plain-http"}));
    EXPECT_EQ(defaults.maxConnectionsPerClient, 64);
    EXPECT_EQ(defaults.minFreeDisk, 1LL << 30);
    EXPECT_EQ(defaults.maxBufferedBytes, 256LL << 20);
    // Zero comes from leaving the option out; --keep-days 0 is refused below.
    EXPECT_EQ(defaults.keepDays, 0);  // every report kept

    // Nearly all the cases carry --plain-http, so that the lack of TLS files is not what gets them
    // refused.
    const std::vector<std::vector<std::string>> bad = {
        {},                                          // no TLS files and not plain
        {"--tls-cert", "c.pem"},                     // no key
        {"--plain-http", "--listen", "0.0.0.0:80"},  // plain HTTP off loopback
        {"--plain-http", "--tls-cert", "c", "--tls-key", "k"},
        {"--listen", "nowhere", "--plain-http"},
        {"--listen", "127.0.0.1:0", "--plain-http"},
        {"--listen", "127.0.0.1:70000", "--plain-http"},
        {"--trusted-proxy", "proxy.example", "--plain-http"},
        {"--database"},
        {"--trusted-proxy", "10.0.0.0/33", "--plain-http"},
        {"--max-connections", "0", "--plain-http"},
        {"--database-connections", "65", "--plain-http"},
        {"--io-threads", "-1", "--plain-http"},
        {"--connections", "64", "--plain-http"},  // gone: no setting caps clients served at once
        {"--frobnicate"},
        {"--plain-http", "--unlimited-clients", "10.0.0.0/8,school.example"},
        {"--plain-http", "--unlimited-clients", "10.0.0.0/8,"},
        {"--plain-http", "--max-buffered-bytes", "0"},
        {"--plain-http", "--keep-days", "0"},
        {"--plain-http", "--keep-days", "30d"},
        {"--plain-http", "--max-buffered-bytes", "12T"},
        {"--plain-http", "--submission-bytes-per-client", "-1"},
        {"--plain-http", "--min-free-disk", "1.5G"},
        {"--plain-http", "--max-connections-per-client", "0"},
    };
    // Only the kind of result is checked, not the wording of the message.
    for (const auto& args : bad)
        EXPECT_TRUE(std::holds_alternative<std::string>(parseSettings(args)));
}

}  // namespace
}  // namespace netcheck::collector
