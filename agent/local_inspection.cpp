// The local inspection collectors.
#include "local_inspection.h"

#include <charconv>
#include <limits>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/system_network.h"
#include "text/address.h"
#include "text/join.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

namespace netcheck {
namespace {

// A public resolver's address: a destination the routing table sends toward the internet.
constexpr IPv4Bytes publicResolver{8, 8, 8, 8};
constexpr std::uint16_t dnsPort = 53;

// ConvertTo-Json writes a bare object when one adapter passes the filter and an array when several
// do, so readInterfaces has to accept both shapes.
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
    // A null pointer, a JSON null or a number leads to no visit, so callers need no special case
    // for an adapter without addresses or servers.
    if (!value) return;
    if (value->kind == JsonValue::Kind::string) {
        visit(value->text);
    } else if (value->kind == JsonValue::Kind::array) {
        for (const JsonValue& item : value->items)
            if (item.kind == JsonValue::Kind::string) visit(item.text);
    }
}

// The lines of a text, without their line ends.
template <typename Visit>
void eachLine(std::string_view text, Visit visit) {
    // Blank lines inside the text are visited as empty views, but a final line feed adds none:
    // "a\r\n\nb\n" gives "a", "" and "b".
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The fields of a line separated by spaces and tabs.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    // A run of separators counts as one and the edges give no empty fields: " a\t b " yields "a"
    // and "b". The views point into the caller's text and must not outlive it.
    for (;;) {
        const std::size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string_view::npos) return out;
        line.remove_prefix(begin);
        const std::size_t end = line.find_first_of(" \t");
        out.push_back(line.substr(0, end));
        if (end == std::string_view::npos) return out;
        line.remove_prefix(end);
    }
}

void appendJsonStrings(std::string& out, const std::vector<std::string>& texts) {
    if (texts.empty()) {
        out += "null";  // as the adapter query writes an empty list
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, texts[i]);
    }
    out += ']';
}

// The DNS servers of every interface, from the first source that answers: systemd-resolved,
// NetworkManager, else resolv.conf, whose servers go to the interface of the default route.
std::vector<InterfaceServer> systemServers() {
    // A source that answers with an empty list still ends the search; the next one is tried just
    // when there is no answer at all.
    if (auto servers = resolvedServers()) return std::move(*servers);
    if (auto servers = networkManagerServers()) return std::move(*servers);
    std::vector<InterfaceServer> servers;
    const std::string interface =
        defaultRouteInterface(readSystemFile("/proc/net/route").value_or(""));
    // resolv.conf names no interface, so without a default route its servers are dropped. Index 0
    // leaves the name as the sole key by which adapterQueryText can match them.
    for (std::string& server : resolvConfServers(readSystemFile("/etc/resolv.conf").value_or("")))
        if (!interface.empty()) servers.push_back({0, interface, std::move(server)});
    return servers;
}

}  // namespace

std::string adapterQueryText(const std::vector<SystemInterface>& interfaces,
                             const std::vector<InterfaceServer>& servers) {
    std::string json = "[";
    for (const SystemInterface& interface : interfaces) {
        std::vector<std::string> dns;
        // Index or name is enough for a match. The guards keep an unset index 0 or an empty name
        // from pairing a server with unrelated interfaces: {0, "eth0", ...} can match by name
        // alone.
        for (const InterfaceServer& s : servers)
            if ((s.index != 0 && s.index == interface.index) ||
                (!s.name.empty() && s.name == interface.name))
                dns.push_back(s.server);
        // The text is just "[" until the first object is in, so a size above 1 means a comma is
        // due.
        if (json.size() > 1) json += ',';
        json += "{\"Description\":";
        appendJsonString(json, interface.name);
        json += ",\"IPAddress\":";
        appendJsonStrings(json, interface.addresses);
        json += ",\"DNSServerSearchOrder\":";
        appendJsonStrings(json, dns);
        json += '}';
    }
    json += ']';
    return json;
}

std::vector<std::string> resolvConfServers(std::string_view resolvConf) {
    std::vector<std::string> servers;
    eachLine(resolvConf, [&](std::string_view line) {
        const auto f = fields(line);
        if (f.size() >= 2 && f[0] == "nameserver") servers.emplace_back(f[1]);
    });
    return servers;
}

std::string defaultRouteInterface(std::string_view procNetRoute) {
    std::string best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    constexpr unsigned long routeUp = 0x1;  // RTF_UP
    eachLine(procNetRoute, [&](std::string_view line) {
        const auto f = fields(line);
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") return;
        unsigned long flags = 0, metric = 0;
        // The kernel writes flags in hexadecimal and the metric in decimal. A row where either
        // does not parse is skipped.
        if (std::from_chars(f[3].data(), f[3].data() + f[3].size(), flags, 16).ec != std::errc{} ||
            std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric).ec != std::errc{})
            return;
        // An equal metric does not replace the earlier row: metrics 600, 100, 100 select the
        // second. The empty check lets the first usable row in whatever its metric.
        if (!(flags & routeUp) || (!best.empty() && metric >= bestMetric)) return;
        best = f[0];
        bestMetric = metric;
    });
    return best;
}

std::string getOutboundIP() {
    const auto local = udpLocalAddress(publicResolver, dnsPort);
    return local ? ipv4Text(*local) : std::string();
}

InterfacesInfo readInterfaces(std::string_view queryOutput, const std::string& outboundIP) {
    std::vector<JsonValue> entries;
    // The emptiness check must come first, because front() on an empty view is undefined. Output
    // that does not parse, or whose kind disagrees with its first character, leaves no entries and
    // so an empty result.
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
        // The name has to be read before this step, which copies it on finding the outbound
        // address. If two adapters list that address, the later one gives the name.
        eachString(lastMember(entry, "IPAddress"), [&](const std::string& address) {
            if (!hasIPv4Form(address)) return;
            adapter.IPs.push_back(address);
            if (address == outboundIP) outboundName = adapter.Name;
        });
        eachString(lastMember(entry, "DNSServerSearchOrder"),
                   [&](const std::string& server) { adapter.DNS.push_back(server); });
        // An adapter with IPv6 addresses alone ends here and appears in neither the details nor
        // the summary.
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
    // When the system gives no interface list either, control falls through to the query. A failed
    // run is passed on as empty text, which becomes an empty result.
    if (!programOnPath("powershell"))
        if (const auto interfaces = systemInterfaces())
            return readInterfaces(adapterQueryText(*interfaces, systemServers()), outboundIP);
    const ProcessResult query = runProgram("powershell", {"-Command", adapterQuery});
    return readInterfaces(query.ok ? query.output : std::string(), outboundIP);
}

std::string getRoutes() {
    std::optional<ProcessResult> listing;
    if (!programOnPath("powershell")) listing = systemRouteListing();
    // PowerShell runs if it is on PATH or the system had no listing to offer. A system listing
    // that came back failed is not retried this way; it gives the fallback text.
    if (!listing) listing = runProgram("powershell", {"-Command", routeScript});
    return listing->ok ? std::move(listing->output) : std::string(noRoutes);
}

}  // namespace netcheck
