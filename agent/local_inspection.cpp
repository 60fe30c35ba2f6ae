// The local inspection collectors.
#include "local_inspection.h"

#include "platform/net.h"
#include "platform/process.h"
#include "text/address.h"
#include "text/join.h"
#include "text/json_reader.h"

namespace netcheck {
namespace {

// A public resolver's address: a destination the routing table sends toward the internet.
constexpr IPv4Bytes publicResolver{8, 8, 8, 8};
constexpr std::uint16_t dnsPort = 53;

const std::string adapterQuery =
    "Get-WmiObject Win32_NetworkAdapterConfiguration | Where-Object {$_.IPEnabled -eq $true} | "
    "Select-Object Description, IPAddress, DNSServerSearchOrder | ConvertTo-Json";
const std::string routeScript =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; route print -4";
constexpr std::string_view noRoutes = "无法获取路由表";
constexpr std::string_view unknownName = "未知";

// The strings of a member that holds an array of strings or a single string.
template <typename Visit>
void eachString(const JsonValue* value, Visit visit) {
    if (!value) return;
    if (value->kind == JsonValue::Kind::string) {
        visit(value->text);
    } else if (value->kind == JsonValue::Kind::array) {
        for (const JsonValue& item : value->items)
            if (item.kind == JsonValue::Kind::string) visit(item.text);
    }
}

}  // namespace

std::string getOutboundIP() {
    const auto local = udpLocalAddress(publicResolver, dnsPort);
    return local ? ipv4Text(*local) : std::string();
}

InterfacesInfo readInterfaces(std::string_view queryOutput, const std::string& outboundIP) {
    std::vector<JsonValue> entries;
    if (!queryOutput.empty()) {
        auto parsed = parseJson(queryOutput);
        if (parsed && queryOutput.front() == '{' && parsed->kind == JsonValue::Kind::object)
            entries.push_back(std::move(*parsed));
        else if (parsed && queryOutput.front() != '{' && parsed->kind == JsonValue::Kind::array)
            entries = std::move(parsed->items);
    }

    InterfacesInfo info;
    std::string outboundName(unknownName);
    std::vector<std::string> items;
    for (const JsonValue& entry : entries) {
        InterfaceDetails adapter;
        if (const JsonValue* d = lastMember(entry, "Description");
            d && d->kind == JsonValue::Kind::string)
            adapter.Name = d->text;
        eachString(lastMember(entry, "IPAddress"), [&](const std::string& address) {
            if (!hasIPv4Form(address)) return;
            adapter.IPs.push_back(address);
            if (address == outboundIP) outboundName = adapter.Name;
        });
        eachString(lastMember(entry, "DNSServerSearchOrder"),
                   [&](const std::string& server) { adapter.DNS.push_back(server); });
        if (adapter.IPs.empty()) continue;
        items.push_back(adapter.Name + "|" + join(adapter.IPs, ",") + "|" + join(adapter.DNS, ","));
        info.details.push_back(std::move(adapter));
    }
    info.summary = join(items, ";");
    if (!outboundIP.empty()) info.outbound = outboundName + " (" + outboundIP + ")";
    return info;
}

InterfacesInfo getInterfacesInfo() {
    const std::string outboundIP = getOutboundIP();
    const ProcessResult query = runProgram("powershell", {"-Command", adapterQuery});
    return readInterfaces(query.ok ? query.output : std::string(), outboundIP);
}

std::string getRoutes() {
    ProcessResult listing = runProgram("powershell", {"-Command", routeScript});
    return listing.ok ? std::move(listing.output) : std::string(noRoutes);
}

}  // namespace netcheck
