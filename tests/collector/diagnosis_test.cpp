/*
 * Checks how a stored report is judged and shown. Text of CIDR and label lines is parsed into a
 * carrier table, the report's public address is looked up in it, and the carrier found is compared
 * with the labels in the probe text to give a list of flags. The other half turns an offset such
 * as +08:00 into minutes and moves stored UTC times by it. A failed parse leaves an empty result,
 * and for carrier tables also a message that the tests compare word for word.
 */
#include <gtest/gtest.h>

#include "rules/carrier_ranges.h"
#include "rules/district_time.h"
#include "rules/flags.h"

namespace netcheck::collector {
namespace {

// Parses a table the tests rely on. A failure is recorded and an empty table returned, so no empty
// optional is dereferenced; ASSERT_TRUE would not compile here, as it returns without a value.
CarrierRanges ranges(std::string_view text) {
    std::string error;
    auto parsed = parseCarrierRanges(text, error);
    EXPECT_TRUE(parsed) << error;
    return parsed ? *parsed : CarrierRanges{};
}

TEST(Flags, FromTheLatestReport) {
    const CarrierRanges table =
        ranges("203.0.113.0/24 联通\n198.51.100.0/24 电信\n2001:db8::/32 移动\n");
    // A report with nothing wrong, and what each case changes in it.
    const Record clean = {"第一中学",
                          "10.0.0.2",
                          "203.0.113.7",
                          "10.0.0.1",
                          "网卡|10.0.0.2|10.0.0.1",
                          "IPv4 路由表\r\n",
                          "网卡 (10.0.0.2)",
                          "221.0.0.130 (联通)"};
    // Positions in the record, matching the order of the initialisers above: the public address is
    // the third string, so 2.
    enum { local = 1, publicIP = 2, interfaces = 4, routes = 5, probe = 7 };
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> changes;
        // Compared as a vector, so the order of the flags counts as well as their presence.
        std::vector<std::string_view> flags;
        // When false, the case runs with an empty table: the exit then has no known carrier, and
        // no disagreement can be reported.
        bool withTable = true;
    };
    const Case cases[] = {
        {"clean", {}, {}},
        {"probe failed",
         {{probe, "解析失败: lookup probe.example: no such host"}},
         {"解析拨测失败"}},
        {"every label unknown",
         {{probe, "1.2.3.4 (未知), 2001:db8::1 (未知)"}},
         {"解析结果无法识别"}},
        {"no answer at all", {{probe, ""}}, {"解析结果无法识别"}},
        {"two carriers, the exit among them",
         {{probe, "112.0.0.139 (移动), 221.0.0.130 (联通)"}},
         {"多运营商解析"}},
        {"two carriers, the exit not among them",
         {{probe, "112.0.0.139 (移动), 218.0.0.189 (电信)"}},
         {"多运营商解析", "DNS 与出口运营商不一致"}},
        {"DNS on another carrier than the exit",
         {{probe, "218.0.0.189 (电信)"}},
         {"DNS 与出口运营商不一致"}},
        {"an unknown answer beside the exit's carrier",
         {{probe, "218.0.0.189 (电信), 1.2.3.4 (未知)"}, {publicIP, "198.51.100.9"}},
         {}},
        {"an exit in no range", {{probe, "218.0.0.189 (电信)"}, {publicIP, "192.0.2.1"}}, {}},
        {"an IPv6 exit", {{publicIP, "2001:db8::5"}}, {"DNS 与出口运营商不一致"}},
        {"an IPv4-mapped exit", {{publicIP, "::ffff:203.0.113.7"}}, {}},
        {"a failed probe is no disagreement",
         {{probe, "解析失败: lookup probe.example: getaddrinfow: 超时"}},
         {"解析拨测失败"}},
        {"nor is an unknown one", {{probe, "1.2.3.4 (未知)"}}, {"解析结果无法识别"}},
        {"without a carrier table", {{probe, "218.0.0.189 (电信)"}}, {}, false},
        {"no public address", {{publicIP, ""}}, {"未取得公网地址"}},
        {"no outbound address", {{local, ""}}, {"未取得出网地址"}},
        {"no adapters", {{interfaces, ""}}, {"未取得网卡信息"}},
        {"the route table's fallback", {{routes, "无法获取路由表"}}, {"未取得路由表"}},
        {"an empty route table", {{routes, ""}}, {"未取得路由表"}},
        {"everything missing",
         {{local, ""}, {publicIP, ""}, {interfaces, ""}, {routes, ""}, {probe, ""}},
         {"解析结果无法识别", "未取得公网地址", "未取得出网地址", "未取得网卡信息",
          "未取得路由表"}},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one case's changes do not reach the next.
        Record report = clean;
        for (const auto& [field, text] : c.changes) report[static_cast<std::size_t>(field)] = text;
        EXPECT_EQ(diagnose(report, c.withTable ? table : CarrierRanges{}).flags, c.flags) << c.name;
    }
    const Diagnosis d = diagnose(clean, table);
    EXPECT_EQ(d.exitCarrier, "联通");
    EXPECT_EQ(d.probeLabels, std::vector<std::string>{"联通"});
}

TEST(CarrierRanges, Reading) {
    // The text mixes line ends, a tab, leading spaces, a blank line, comments and a last line
    // without a line end, and all of it must parse. A line with a bare address covers that address
    // alone.
    const CarrierRanges table = ranges(
        "# carrier ranges\r\n"
        "\n"
        "10.0.0.0/8\t电信   # the whole block\r\n"
        "  10.1.0.0/16 联通\n"
        "10.1.2.3 移动\n"
        "2001:db8::/32 教育网\n"
        "0.0.0.0/0 其他");
    const std::pair<std::string_view, std::string_view> lookups[] = {
        {"10.1.2.3", "移动"},   {"10.1.9.9", "联通"},
        {"10.200.0.1", "电信"}, {"::ffff:10.1.2.3", "移动"},
        {"11.0.0.1", "其他"},   {"2001:db8:1::1", "教育网"},
        {"2001:db9::1", ""},    {"10.1.2.3/32", ""},
        {"not an address", ""}, {"", ""},
        {" 10.1.2.3", ""},
    };
    for (const auto& [address, label] : lookups)
        EXPECT_EQ(carrierOf(table, address), label) << address;
    EXPECT_EQ(carrierOf(CarrierRanges{}, "10.1.2.3"), "");

    // Each family keeps to its own ranges: ::/0 covers the block IPv4 addresses are held in,
    // but names no IPv4 address; ranges written IPv4-mapped do.
    const CarrierRanges families = ranges("::/0 六\n::ffff:198.51.100.0/120 映射\n");
    const std::pair<std::string_view, std::string_view> byFamily[] = {
        {"203.0.113.9", ""},
        {"2001:db8::1", "六"},
        {"198.51.100.7", "映射"},
        {"::ffff:198.51.100.7", "映射"},
        {"::ffff:203.0.113.9", ""}};
    for (const auto& [address, label] : byFamily)
        EXPECT_EQ(carrierOf(families, address), label) << address;
    // The reverse holds too: the range of all IPv4 addresses names no IPv6 address.
    EXPECT_EQ(carrierOf(ranges("0.0.0.0/0 四"), "2001:db8::1"), "");
}

TEST(CarrierRanges, MalformedLinesAreNamed) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"10.0.0.0/8 电信\n10.1.0.0/16\n", "line 2: \"10.1.0.0/16\" is not \"CIDR label\""},
        {"# a\n\n10.1.0.0/16 联通 电信\n",
         "line 3: \"10.1.0.0/16 联通 电信\" is not \"CIDR label\""},
        {"10.0.0.0/33 电信", "line 1: \"10.0.0.0/33 电信\" is not \"CIDR label\""},
        {"300.0.0.0/8 电信", "line 1: \"300.0.0.0/8 电信\" is not \"CIDR label\""},
        {"电信 10.0.0.0/8", "line 1: \"电信 10.0.0.0/8\" is not \"CIDR label\""},
        {"10.1.2.3/8 电信", "line 1: 10.1.2.3/8 has bits set past its prefix"},
        {"\n2001:db8::1/32 移动", "line 2: 2001:db8::1/32 has bits set past its prefix"},
        {"10.0.0.0/8 电信\n10.0.0.0/8 联通", "a range is given twice (电信, 联通)"},
    };
    for (const auto& [text, message] : cases) {
        std::string error;
        EXPECT_FALSE(parseCarrierRanges(text, error)) << text;
        EXPECT_EQ(error, message);
    }
    std::string error;
    EXPECT_FALSE(readCarrierRanges("/nonexistent/ranges", error));
    EXPECT_EQ(error, "cannot read carrier ranges from /nonexistent/ranges");
    // The same string is passed again, so the message must replace the earlier one, not be added
    // to it.
    EXPECT_FALSE(readCarrierRanges("/", error));  // a directory is no table, not an empty one
    EXPECT_EQ(error, "cannot read carrier ranges from /");
}

TEST(DistrictTime, Offsets) {
    // Offsets are minutes east of UTC, and the sign covers the minutes too: -03:30 is -(3 * 60 +
    // 30) = -210. The limits are -12:00 and +14:00, both included; {} stands for a refusal. Both
    // fields need two digits and the colon.
    const std::pair<std::string_view, std::optional<int>> cases[] = {
        {"+08:00", 480}, {"-03:30", -210}, {"+00:00", 0}, {"+14:00", 840}, {"-12:00", -720},
        {"+05:45", 345}, {"+8:00", {}},    {"08:00", {}}, {"+08:60", {}},  {"+14:01", {}},
        {"-12:30", {}},  {"+08:00 ", {}},  {"", {}},      {"+0800", {}},   {"+08:0x", {}},
    };
    for (const auto& [text, minutes] : cases) EXPECT_EQ(parseUtcOffset(text), minutes) << text;
    EXPECT_EQ(offsetText(480), "+08:00");
    EXPECT_EQ(offsetText(-210), "-03:30");
    EXPECT_EQ(offsetText(0), "+00:00");
}

TEST(DistrictTime, StoredTimesMoved) {
    struct Case {
        std::string_view utc;
        int offset;
        std::string_view shown, iso;
    };
    // The date must carry over: 20:30 plus eight hours is 04:30 on New Year's Day, and 01:00 less
    // three and a half hours is 21:30 the day before. Going back from 1 March gives 28 February in
    // 2026 but the 29th in 2028, a leap year. The shown form cuts the milliseconds off without
    // rounding, so .999 does not add a second.
    const Case cases[] = {
        {"2026-12-16T08:00:00.000Z", 480, "2026-12-16 16:00:00 +08:00",
         "2026-12-16T16:00:00.000+08:00"},
        {"2026-12-31T20:30:15.123Z", 480, "2027-01-01 04:30:15 +08:00",
         "2027-01-01T04:30:15.123+08:00"},
        {"2026-03-01T01:00:00.000Z", -210, "2026-02-28 21:30:00 -03:30",
         "2026-02-28T21:30:00.000-03:30"},
        {"2028-03-01T02:00:00.999Z", -180, "2028-02-29 23:00:00 -03:00",
         "2028-02-29T23:00:00.999-03:00"},
        {"2026-12-16T08:00:00.000Z", 0, "2026-12-16 08:00:00 +00:00",
         "2026-12-16T08:00:00.000+00:00"},
        // Text of another form is shown as it is.
        {"garbage", 480, "garbage", "garbage"},
        {"2026-02-30T00:00:00.000Z", 480, "2026-02-30T00:00:00.000Z", "2026-02-30T00:00:00.000Z"},
        {"2026-12-16 08:00:00.000Z", 480, "2026-12-16 08:00:00.000Z", "2026-12-16 08:00:00.000Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(districtTime(c.utc, c.offset), c.shown) << c.utc;
        // The third argument, false, asks for the ISO form, which keeps the milliseconds.
        EXPECT_EQ(districtTime(c.utc, c.offset, false), c.iso) << c.utc;
    }
}

}  // namespace
}  // namespace netcheck::collector
