// The report record, its JSON form and its upload.
#include "main/report.h"

#include <string_view>

#include "build_config.h"
#include "platform/console.h"
#include "text/endpoint.h"
#include "text/json_writer.h"

namespace netcheck {

constexpr std::string_view submitPath = "/api/client_submit";
constexpr std::string_view uploadOK = "上报成功！感谢您的配合。\n";
constexpr std::string_view noReplyText = "上报失败: 连接服务器错误 (";
constexpr std::string_view badStatusText = "上报失败, 服务端返回异常状态码: ";
constexpr std::string_view messageText = ", 信息: ";

std::string encodeClientData(const ClientData& d) {
    const std::pair<std::string_view, const std::string&> members[] = {
        {"school", d.School},
        {"local_ip", d.LocalIP},
        {"public_ip", d.PublicIP},
        {"configured_dns", d.ConfiguredDNS},
        {"interfaces_info", d.InterfacesInfo},
        {"routes", d.Routes},
        {"outbound_if", d.OutboundIF},
        {"c4_result", d.C4Result},
    };
    std::string json = "{";
    for (const auto& [key, value] : members) {
        if (json.size() > 1) json += ',';
        appendJsonString(json, key);
        json += ':';
        appendJsonString(json, value);
    }
    json += '}';
    return json;
}

std::string uploadOutcomeText(const HttpsReply& reply, const std::string& endpoint) {
    if (!reply.received)
        return std::string(noReplyText) + "Post \"" + endpoint + "\": " + reply.error + ")\n";
    if (reply.status == 200) return std::string(uploadOK);
    return std::string(badStatusText) + std::to_string(reply.status) + std::string(messageText) +
           reply.body + "\n";
}

void uploadReport(const ClientData& data) {
    const std::string endpoint = endpointURL(serverURL, submitPath);
    writeOut(uploadOutcomeText(httpsPostJSON(endpoint, encodeClientData(data)), endpoint));
}

}  // namespace netcheck
