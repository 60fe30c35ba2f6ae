// The report record, its JSON form and its upload.
#include "main/report.h"

#include <iterator>
#include <string_view>

#include "build_config.h"
#include "platform/console.h"
#include "text/endpoint.h"
#include "text/json_writer.h"
#include "text/report_keys.h"

namespace netcheck {

// Takes one filled record to the service: it is encoded as JSON, posted, and the reply is turned
// into the text printed for the person. Encoding and wording depend on their arguments and fixed
// texts alone, while uploadReport does the network and console work. It returns nothing, so a
// failed upload shows in the printed text and the caller carries on.
constexpr std::string_view submitPath = "/api/client_submit";
constexpr std::string_view uploadOK = "上报成功！感谢您的配合。\n";
constexpr std::string_view noReplyText = "上报失败: 连接服务器错误 (";
constexpr std::string_view badStatusText = "上报失败, 服务端返回异常状态码: ";
constexpr std::string_view messageText = ", 信息: ";

std::string encodeClientData(const ClientData& d) {
    // In the order of reportKeys.
    const std::string* const values[] = {&d.School,        &d.LocalIP,        &d.PublicIP,
                                         &d.ConfiguredDNS, &d.InterfacesInfo, &d.Routes,
                                         &d.OutboundIF,    &d.C4Result};
    // This catches a missing or extra value but not a changed order, which would silently file
    // values under the wrong keys.
    static_assert(std::size(values) == reportKeys.size());
    std::string json = "{";
    for (std::size_t i = 0; i < reportKeys.size(); ++i) {
        if (i > 0) json += ',';
        appendJsonString(json, reportKeys[i]);
        json += ':';
        appendJsonString(json, *values[i]);
    }
    json += '}';
    return json;
}

std::string uploadOutcomeText(const HttpsReply& reply, const std::string& endpoint) {
    // Tested first because status and body have meaning only once an answer came.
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
