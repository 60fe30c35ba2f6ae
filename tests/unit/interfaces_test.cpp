/*
 * Checks readInterfaces, which turns the JSON printed by the adapter query and the outbound
 * address into three results: a one-line summary, a text naming the outbound adapter, and a list
 * of adapters. One parameterised test compares all three for each row of a table. Some rows hold
 * their JSON inline and others load it from fixture files. Output that cannot be read gives empty
 * results, not an error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "local_inspection.h"

namespace netcheck {
namespace {

// Returns the whole fixture as a string. A file that cannot be opened is reported as a failure,
// and the text is then empty.
std::string fixture(const std::string& name) {
    // Binary mode keeps the CR LF line ends, which the fixtures with such ends are there to test.
    std::ifstream in(std::string(NETCHECK_FIXTURES) + "/" + name, std::ios::binary);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Case {
    const char* name;
    std::string output;    // what the adapter query printed
    // Empty when there is no outbound address; outboundText is then empty as well.
    std::string outbound;  // the outbound address
    // Adapters are joined by ";", the fields of one by "|" and its addresses by ",". These
    // separators are not escaped inside names, so the summary cannot always be split back.
    std::string summary;
    // The adapter's name with the address in brackets, or 未知 in place of the name when no adapter
    // carries that address.
    std::string outboundText;
    // Holds what is left after filtering: IPv6 addresses are dropped unless they are IPv4-mapped,
    // and an adapter left without addresses is dropped together with its DNS servers.
    std::vector<InterfaceDetails> adapters;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ReadInterfacesTest : public testing::TestWithParam<Case> {};

TEST_P(ReadInterfacesTest, Reads) {
    const Case& c = GetParam();
    const InterfacesInfo info = readInterfaces(c.output, c.outbound);
    EXPECT_EQ(info.summary, c.summary);
    EXPECT_EQ(info.outbound, c.outboundText);
    // Fatal, because the loop below indexes details by the expected count and would run past the
    // end of a shorter list.
    ASSERT_EQ(info.details.size(), c.adapters.size());
    // Adapters are compared by position, so they have to stay in the order of the JSON.
    for (std::size_t i = 0; i < c.adapters.size(); ++i) {
        EXPECT_EQ(info.details[i].Name, c.adapters[i].Name);
        EXPECT_EQ(info.details[i].IPs, c.adapters[i].IPs);
        EXPECT_EQ(info.details[i].DNS, c.adapters[i].DNS);
    }
}

// One bare object, as printed for a single adapter. Its fe80::1 is there to be filtered out, so
// rows built on it expect the IPv4 address alone.
const std::string adapterA =
    R"({"Description":"Adapter A","IPAddress":["192.168.1.20","fe80::1"],"DNSServerSearchOrder":["192.168.1.1"]})";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReadInterfacesTest,
    testing::Values(
        Case{"singleObject",
             adapterA,
             "192.168.1.20",
             "Adapter A|192.168.1.20|192.168.1.1",
             "Adapter A (192.168.1.20)",
             {{"Adapter A", {"192.168.1.20"}, {"192.168.1.1"}}}},
        Case{"leadingSpaceMakesItAnArray",
             " " + adapterA,
             "192.168.1.20",
             "",
             "未知 (192.168.1.20)",
             {}},
        Case{"leadingLineFeed", "\n" + adapterA, "192.168.1.20", "", "未知 (192.168.1.20)", {}},
        Case{"arrayOfOne",
             "[" + adapterA + "]",
             "",
             "Adapter A|192.168.1.20|192.168.1.1",
             "",
             {{"Adapter A", {"192.168.1.20"}, {"192.168.1.1"}}}},
        Case{"emptyOutput", "", "10.0.0.5", "", "未知 (10.0.0.5)", {}},
        Case{"emptyOutputNoOutbound", "", "", "", "", {}},
        Case{"malformed",
             R"([{"Description":"A","IPAddress":["10.0.0.5"]})",
             "10.0.0.5",
             "",
             "未知 (10.0.0.5)",
             {}},
        Case{"objectWithTrailingText",
             adapterA + " x",
             "192.168.1.20",
             "",
             "未知 (192.168.1.20)",
             {}},
        Case{"otherTopLevelValue",
             R"("192.168.1.20")",
             "192.168.1.20",
             "",
             "未知 (192.168.1.20)",
             {}},
        Case{"topLevelNull", "null", "", "", "", {}},
        Case{"prettyPrintedCrLf",
             fixture("wmi_pretty_crlf.json"),
             "192.168.157.1",
             "Intel(R) Ethernet Connection (7) I219-LM|192.168.1.20|192.168.1.1,114.114.114.114;"
             "VMware Virtual Ethernet Adapter for VMnet8|192.168.157.1|",
             "VMware Virtual Ethernet Adapter for VMnet8 (192.168.157.1)",
             {{"Intel(R) Ethernet Connection (7) I219-LM",
               {"192.168.1.20"},
               {"192.168.1.1", "114.114.114.114"}},
              {"VMware Virtual Ethernet Adapter for VMnet8", {"192.168.157.1"}, {}}}},
        Case{"singleObjectCrLf",
             fixture("wmi_single_object_crlf.json"),
             "10.20.30.40",
             "Realtek PCIe GbE Family Controller|10.20.30.40|10.20.0.1,10.20.0.2",
             "Realtek PCIe GbE Family Controller (10.20.30.40)",
             {{"Realtek PCIe GbE Family Controller", {"10.20.30.40"}, {"10.20.0.1", "10.20.0.2"}}}},
        Case{"brokenUtf8Description",
             "[{\"Description\":\"\xd6\xd0\xce\xc4 NIC\",\"IPAddress\":\"10.0.0.5\"}]",
             "10.0.0.5",
             "\uFFFD\uFFFD\uFFFD\uFFFD NIC|10.0.0.5|",
             "\uFFFD\uFFFD\uFFFD\uFFFD NIC (10.0.0.5)",
             {{"\uFFFD\uFFFD\uFFFD\uFFFD NIC", {"10.0.0.5"}, {}}}},
        Case{"escapedLoneSurrogate",
             R"([{"Description":"A\ud800","IPAddress":"10.0.0.5"}])",
             "",
             "A\uFFFD|10.0.0.5|",
             "",
             {{"A\uFFFD", {"10.0.0.5"}, {}}}},
        Case{"nonObjectElementsAreDropped",
             R"([1,"x",null,[],{"Description":"B","IPAddress":"10.0.0.6"}])",
             "",
             "B|10.0.0.6|",
             "",
             {{"B", {"10.0.0.6"}, {}}}},
        Case{
            "repeatedMembersLastCounts",
            R"([{"Description":"Old","IPAddress":"10.0.0.1","Description":"New","IPAddress":["10.0.0.2"]}])",
            "10.0.0.1",
            "New|10.0.0.2|",
            "未知 (10.0.0.1)",
            {{"New", {"10.0.0.2"}, {}}}},
        Case{"namesAreCaseSensitive",
             R"([{"description":"x","ipaddress":"10.0.0.1"}])",
             "",
             "",
             "",
             {}},
        Case{
            "ipv6OnlyAdapterDroppedWithItsDNS",
            R"([{"Description":"V6","IPAddress":["fe80::1","2001:db8::5"],"DNSServerSearchOrder":["2001:db8::53"]}])",
            "",
            "",
            "",
            {}},
        Case{
            "nullAndEmptyDNS",
            R"([{"Description":"N","IPAddress":"10.0.0.1","DNSServerSearchOrder":null},)"
            R"({"Description":"E","IPAddress":"10.0.0.2","DNSServerSearchOrder":["","10.0.0.53",7]}])",
            "",
            "N|10.0.0.1|;E|10.0.0.2|,10.0.0.53",
            "",
            {{"N", {"10.0.0.1"}, {}}, {"E", {"10.0.0.2"}, {"", "10.0.0.53"}}}},
        Case{"dnsAsSingleString",
             R"({"Description":"S","IPAddress":"10.0.0.1","DNSServerSearchOrder":"fe80::53"})",
             "",
             "S|10.0.0.1|fe80::53",
             "",
             {{"S", {"10.0.0.1"}, {"fe80::53"}}}},
        Case{
            "twoAdaptersCarryTheOutboundAddressTheLaterWins",
            R"([{"Description":"First","IPAddress":"10.0.0.5"},{"Description":"Second","IPAddress":"10.0.0.5"}])",
            "10.0.0.5",
            "First|10.0.0.5|;Second|10.0.0.5|",
            "Second (10.0.0.5)",
            {{"First", {"10.0.0.5"}, {}}, {"Second", {"10.0.0.5"}, {}}}},
        Case{"matchingAdapterWithoutDescription",
             R"([{"IPAddress":"10.0.0.5"},{"Description":7,"IPAddress":"10.0.0.6"}])",
             "10.0.0.5",
             "|10.0.0.5|;|10.0.0.6|",
             " (10.0.0.5)",
             {{"", {"10.0.0.5"}, {}}, {"", {"10.0.0.6"}, {}}}},
        Case{
            "addressTests",
            R"([{"Description":"T","IPAddress":["010.0.0.5","10.0.0.256","10.0.0","10.0.0.5 "," 10.0.0.5",)"
            R"("fe80::1%12","::ffff:10.0.0.7%1","::ffff:10.0.0.7","::FFFF:A00:8","0:0:0:0:0:ffff:a00:9",)"
            R"("::ffff:0a00:000a","::1.2.3.4","::ffff:010.0.0.1","10.0.0.5",5,null]}])",
            "::FFFF:A00:8",
            "T|::ffff:10.0.0.7,::FFFF:A00:8,0:0:0:0:0:ffff:a00:9,::ffff:0a00:000a,10.0.0.5|",
            "T (::FFFF:A00:8)",
            {{"T",
              {"::ffff:10.0.0.7", "::FFFF:A00:8", "0:0:0:0:0:ffff:a00:9", "::ffff:0a00:000a",
               "10.0.0.5"},
              {}}}},
        Case{"separatorsInsideNamesAreNotEscaped",
             R"([{"Description":"a|b;c","IPAddress":"10.0.0.1","DNSServerSearchOrder":"x,y"}])",
             "",
             "a|b;c|10.0.0.1|x,y",
             "",
             {{"a|b;c", {"10.0.0.1"}, {"x,y"}}}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace netcheck
