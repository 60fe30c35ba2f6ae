/*
 * Checks the text side of the dialogue: cleaning the school name that was typed in, gathering DNS
 * servers across adapters, and laying out the final result block. The block is compared as one
 * exact string, so a changed tab, space or line break fails the test.
 */
#include "main/dialogue.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(SchoolName, TrimmedOrUnknown) {
    EXPECT_EQ(schoolNameFrom("  实验 小学 \r\n"), "实验 小学");
    EXPECT_EQ(schoolNameFrom("\u3000北京四中\u3000\n"), "北京四中");
    // Input that is empty after trimming is replaced by the placeholder name, so the result is not
    // blank.
    EXPECT_EQ(schoolNameFrom(""), "未知学校");
    EXPECT_EQ(schoolNameFrom("   \n"), "未知学校");
}

TEST(UniqueDNS, FirstOccurrenceStaysEmptyTextsDropped) {
    const std::vector<InterfaceDetails> adapters = {
        {"A", {"10.0.0.2"}, {"10.0.0.1", "", "8.8.8.8", "10.0.0.1"}},
        {"B", {"10.0.1.2"}, {}},
        {"C", {"10.0.2.2"}, {"8.8.8.8", "", "fe80::1", "114.114.114.114"}},
    };
    EXPECT_EQ(uniqueDNS(adapters),
              (std::vector<std::string>{"10.0.0.1", "8.8.8.8", "fe80::1", "114.114.114.114"}));
    EXPECT_TRUE(uniqueDNS({}).empty());
}

TEST(ResultBlock, NoAdaptersGoesStraightToTheEmptyLine) {
    ClientData d;
    d.School = "未知学校";
    EXPECT_EQ(resultBlock(d, {}),
              "\n[结果]\n- 学校名称:\t 未知学校\n- 出网网卡:\t \n- 公网 IP:\t \n"
              "- 域名解析拨测:\t \n- 所有网卡信息:\n\n");
}

TEST(ResultBlock, AdapterLinesShowTheirOwnListsAsTheyAre) {
    ClientData d;
    d.School = "一中";
    d.OutboundIF = "Adapter A (192.168.1.20)";
    d.PublicIP = "203.0.113.9";
    d.C4Result = "221.0.0.130 (联通)";
    const std::vector<InterfaceDetails> adapters = {
        {"Adapter A", {"192.168.1.20", "10.1.1.1"}, {"192.168.1.1", "", "192.168.1.1"}},
        {"Adapter B", {"::ffff:10.0.0.5"}, {}},
    };
    EXPECT_EQ(
        resultBlock(d, adapters),
        "\n[结果]\n- 学校名称:\t 一中\n- 出网网卡:\t Adapter A (192.168.1.20)\n"
        "- 公网 IP:\t 203.0.113.9\n- 域名解析拨测:\t 221.0.0.130 (联通)\n- 所有网卡信息:\n"
        "  > Adapter A\n    IP:  192.168.1.20, 10.1.1.1\n    DNS: 192.168.1.1, , 192.168.1.1\n"
        "  > Adapter B\n    IP:  ::ffff:10.0.0.5\n    DNS: \n"
        "\n");
}

}  // namespace
}  // namespace netcheck
