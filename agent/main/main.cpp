// netcheck: asks for the school's name, collects the machine's network facts, shows a
// summary, uploads the report and waits for Enter.
#include "build_config.h"
#include "local_inspection.h"
#include "main/dialogue.h"
#include "main/report.h"
#include "platform/console.h"
#include "platform/https.h"
#include "remote_checks.h"

using namespace netcheck;

namespace {

constexpr std::string_view banner =
    "=====================================\n"
    "    网络环境连通性与 DNS 自检工具\n"
    "=====================================\n";
constexpr std::string_view namePrompt = "请输入您的学校名称 (按回车确认): ";
constexpr std::string_view collecting = "正在收集网络信息，请稍候...\n";
constexpr std::string_view uploading = "正在上报至服务器...\n";
constexpr std::string_view exitPrompt = "按回车键退出...\n";

}  // namespace

int main() {
    prepareConsole();
    writeOut(banner);
    writeOut(namePrompt);
    const std::string schoolName = schoolNameFrom(readInputLine());

    writeOut(collecting);
    const InterfacesInfo interfaces = getInterfacesInfo();
    const std::string outIP = getOutboundIP();

    // The fields are filled in order; the slow collectors run at their own field.
    ClientData data;
    data.School = schoolName;
    data.LocalIP = outIP;
    data.PublicIP = getPublicIP();
    data.ConfiguredDNS = join(uniqueDNS(interfaces.details), ", ");
    data.InterfacesInfo = interfaces.summary;
    data.Routes = getRoutes();
    data.OutboundIF = interfaces.outbound;
    data.C4Result = resolveDomain(probeDomain);

    writeOut(resultBlock(data, interfaces.details));
    writeOut(uploading);
    uploadReport(data);

    writeOut(exitPrompt);
    waitForEnter();
    closeHttpsClient();
    return 0;
}
