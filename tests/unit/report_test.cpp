#include "main/report.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(ClientDataJson, EightStringMembersInFieldOrderCompact) {
    ClientData d;
    d.School = "第一中学 <A&B>";
    d.LocalIP = "192.168.1.20";
    d.Routes = "IPv4 Route Table\r\n0.0.0.0\r\n";
    d.C4Result = "221.0.0.130 (联通)";
    EXPECT_EQ(
        encodeClientData(d),
        R"j({"school":"第一中学 \u003cA\u0026B\u003e","local_ip":"192.168.1.20","public_ip":"",)j"
        R"j("configured_dns":"","interfaces_info":"","routes":"IPv4 Route Table\r\n0.0.0.0\r\n",)j"
        R"j("outbound_if":"","c4_result":"221.0.0.130 (联通)"})j");
}

TEST(ClientDataJson, EmptyRecordHasEveryMember) {
    EXPECT_EQ(encodeClientData({}),
              R"j({"school":"","local_ip":"","public_ip":"","configured_dns":"",)j"
              R"j("interfaces_info":"","routes":"","outbound_if":"","c4_result":""})j");
}

TEST(UploadOutcome, TheThreeTexts) {
    const std::string endpoint = "https://c.example.org/api/client_submit";
    EXPECT_EQ(uploadOutcomeText({true, 200, "ignored", ""}, endpoint),
              "上报成功！感谢您的配合。\n");
    EXPECT_EQ(uploadOutcomeText({true, 201, "ok", ""}, endpoint),
              "上报失败, 服务端返回异常状态码: 201, 信息: ok\n");
    EXPECT_EQ(uploadOutcomeText({true, 500, "", ""}, endpoint),
              "上报失败, 服务端返回异常状态码: 500, 信息: \n");
    EXPECT_EQ(uploadOutcomeText({false, 0, "", "Could not resolve host: c.example.org"}, endpoint),
              "上报失败: 连接服务器错误 (Post \"https://c.example.org/api/client_submit\": "
              "Could not resolve host: c.example.org)\n");
}

}  // namespace
}  // namespace netcheck
