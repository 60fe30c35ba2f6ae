// The local inspection collectors.
#include "local_inspection.h"

#include "platform/net.h"
#include "text/address.h"

namespace netcheck {
namespace {

// A public resolver's address: a destination the routing table sends toward the internet.
constexpr IPv4Bytes publicResolver{8, 8, 8, 8};
constexpr std::uint16_t dnsPort = 53;

}  // namespace

std::string getOutboundIP() {
    const auto local = udpLocalAddress(publicResolver, dnsPort);
    return local ? ipv4Text(*local) : std::string();
}

InterfacesInfo getInterfacesInfo() {
    // The adapter query arrives with the inventory; until then there are no adapters.
    const std::string outboundIP = getOutboundIP();
    return {{}, "", outboundIP.empty() ? "" : "未知 (" + outboundIP + ")"};
}

std::string getRoutes() {
    return {};  // the route capture arrives with the inventory
}

}  // namespace netcheck
