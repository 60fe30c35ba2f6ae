// What the machine can tell about its own network: the outbound address, the adapters, the
// routing table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/system_network.h"

namespace netcheck {

// One IP-enabled adapter with at least one IPv4 address.
struct InterfaceDetails {
    std::string Name;              // the adapter's description; "" when it has none
    std::vector<std::string> IPs;  // address texts with an IPv4 form, as the system wrote them
    std::vector<std::string> DNS;  // DNS server texts, as the system wrote them
};

struct InterfacesInfo {
    std::vector<InterfaceDetails> details;
    std::string summary;   // "name|ip,ip|dns,dns;..." for upload
    std::string outbound;  // "name (address)" of the adapter carrying the outbound address
};

// The local address the system uses toward the internet, as address text; "" when unknown.
std::string getOutboundIP();

InterfacesInfo getInterfacesInfo();

// The IPv4 routing table as the system prints it; "无法获取路由表" when it cannot be had.
std::string getRoutes();

// The reading behind getInterfacesInfo: the adapter query's JSON output and the outbound
// address, into records and texts. "{" first means one object, anything else an array.
InterfacesInfo readInterfaces(std::string_view queryOutput, const std::string& outboundIP);

// Where no powershell is on PATH, the system itself stands in for the adapter query
// (Linux): the JSON text that query would print, one object per interface with its name as
// "Description", its addresses as "IPAddress" and its DNS servers as "DNSServerSearchOrder".
std::string adapterQueryText(const std::vector<SystemInterface>& interfaces,
                             const std::vector<InterfaceServer>& servers);

// The "nameserver" lines of a resolv.conf text, in order.
std::vector<std::string> resolvConfServers(std::string_view resolvConf);

// The interface of the IPv4 default route (the lowest metric wins) in a /proc/net/route
// text; "" when there is none.
std::string defaultRouteInterface(std::string_view procNetRoute);

}  // namespace netcheck
