// The text work of the dialogue.
#include "main/dialogue.h"

#include <unordered_set>

#include "text/trim.h"

namespace netcheck {

// Turns the typed line, the adapter records and the filled report into text, keeping no state and
// doing no input or output, so the caller decides when each piece is shown or sent.
std::string schoolNameFrom(std::string_view line) {
    const std::string_view name = trimWhiteSpace(line);
    return name.empty() ? "未知学校" : std::string(name);
}

std::vector<std::string> uniqueDNS(const std::vector<InterfaceDetails>& adapters) {
    std::vector<std::string> unique;
    // The views refer to the strings in adapters, which stay put during the loop. Views into
    // unique would dangle once that vector grew and moved its strings.
    std::unordered_set<std::string_view> seen;
    for (const InterfaceDetails& adapter : adapters)
        for (const std::string& server : adapter.DNS)
            if (!server.empty() && seen.insert(server).second) unique.push_back(server);
    return unique;
}

std::string resultBlock(const ClientData& data, const std::vector<InterfaceDetails>& adapters) {
    std::string block = "\n[结果]\n";
    block += "- 学校名称:\t " + data.School + "\n";
    block += "- 出网网卡:\t " + data.OutboundIF + "\n";
    block += "- 公网 IP:\t " + data.PublicIP + "\n";
    block += "- 域名解析拨测:\t " + data.C4Result + "\n";
    block += "- 所有网卡信息:\n";
    for (const InterfaceDetails& adapter : adapters) {
        block += "  > " + adapter.Name + "\n";
        block += "    IP:  " + join(adapter.IPs, ", ") + "\n";
        block += "    DNS: " + join(adapter.DNS, ", ") + "\n";
    }
    block += "\n";
    return block;
}

}  // namespace netcheck
