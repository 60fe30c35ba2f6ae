#include "remote_checks.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

struct BodyCase {
    const char* name;
    std::string body;
    std::string ip;
    friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class PublicIPTest : public testing::TestWithParam<BodyCase> {};

TEST_P(PublicIPTest, Reads) {
    EXPECT_EQ(readPublicIP(GetParam().body), GetParam().ip);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PublicIPTest,
    testing::Values(
        BodyCase{"plain", R"({"ip":"203.0.113.7"})", "203.0.113.7"},
        BodyCase{"extraMembers", R"({"country":"CN","ip":"203.0.113.7","asn":4134})",
                 "203.0.113.7"},
        BodyCase{"upperCase", R"({"IP":"203.0.113.8"})", "203.0.113.8"},
        BodyCase{"mixedCase", R"({"Ip":"203.0.113.9"})", "203.0.113.9"},
        BodyCase{"laterCounts", R"({"ip":"1.1.1.1","IP":"2.2.2.2"})", "2.2.2.2"},
        BodyCase{"laterNullCounts", R"({"ip":"1.1.1.1","ip":null})", ""},
        BodyCase{"notValidated", R"({"ip":"not an address"})", "not an address"},
        BodyCase{"number", R"({"ip":12345})", ""},
        BodyCase{"numberBeforeString", R"({"ip":1,"ip":"1.1.1.1"})", ""},
        BodyCase{"objectValue", R"({"ip":{"v4":"1.1.1.1"}})", ""},
        BodyCase{"nullMember", R"({"ip":null})", ""},
        BodyCase{"noIPMember", R"({"address":"1.1.1.1"})", ""},
        BodyCase{"otherNames", R"({"ipv4":"1.1.1.1","i p":"2.2.2.2"})", ""},
        BodyCase{"topLevelNull", "null", ""},
        BodyCase{"topLevelArray", R"([{"ip":"1.1.1.1"}])", ""},
        BodyCase{"topLevelString", R"("1.1.1.1")", ""}, BodyCase{"emptyBody", "", ""},
        BodyCase{"trailingText", "{\"ip\":\"198.51.100.1\"}\n<html>garbage", "198.51.100.1"},
        BodyCase{"truncated", R"({"ip":"198.51.100.1")", ""},
        BodyCase{"leadingWhiteSpace", " \r\n {\"ip\":\"198.51.100.2\"}", "198.51.100.2"}),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

TEST(Carrier, MarkersByExactText) {
    EXPECT_EQ(carrierLabel("112.0.0.139"), "移动");
    EXPECT_EQ(carrierLabel("218.0.0.189"), "电信");
    EXPECT_EQ(carrierLabel("221.0.0.130"), "联通");
    EXPECT_EQ(carrierLabel("166.111.0.61"), "教育网");
    EXPECT_EQ(carrierLabel("112.0.0.140"), "未知");
    EXPECT_EQ(carrierLabel("::ffff:221.0.0.130"), "未知");  // callers pass address text
    EXPECT_EQ(carrierLabel(""), "未知");
}

TEST(Carrier, AnswersAreLabelledInOrder) {
    EXPECT_EQ(labelAnswers({"221.0.0.130"}), "221.0.0.130 (联通)");
    EXPECT_EQ(labelAnswers({"112.0.0.139", "2001:db8::1", "112.0.0.139"}),
              "112.0.0.139 (移动), 2001:db8::1 (未知), 112.0.0.139 (移动)");
    EXPECT_EQ(labelAnswers({}), "");
}

}  // namespace
}  // namespace netcheck
