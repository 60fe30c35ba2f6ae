// The readings behind the adapter list where the system itself stands in for the query.
#include <gtest/gtest.h>

#include "local_inspection.h"

namespace netcheck {
namespace {

TEST(AdapterQueryText, WrittenAsTheQueryWouldAndReadTheSameWay) {
    const std::vector<SystemInterface> interfaces = {
        {2, "eth0", {"10.1.0.5", "10.1.0.6", "fd00::5", "fe80::1"}},
        {3, "wlan\"0", {"fe80::2"}},
        {4, "br0", {}},
    };
    const std::vector<InterfaceServer> servers = {
        {2, "", "10.1.0.1"}, {0, "eth0", "fd00::1"}, {3, "", "9.9.9.9"},
        {7, "", "1.1.1.1"},  {0, "eth", "8.8.8.8"},
    };
    const std::string json = adapterQueryText(interfaces, servers);
    EXPECT_EQ(json,
              "[{\"Description\":\"eth0\",\"IPAddress\":[\"10.1.0.5\",\"10.1.0.6\",\"fd00::5\","
              "\"fe80::1\"],\"DNSServerSearchOrder\":[\"10.1.0.1\",\"fd00::1\"]},"
              "{\"Description\":\"wlan\\\"0\",\"IPAddress\":[\"fe80::2\"],"
              "\"DNSServerSearchOrder\":[\"9.9.9.9\"]},"
              "{\"Description\":\"br0\",\"IPAddress\":null,\"DNSServerSearchOrder\":null}]");

    // The adapter rules then apply unchanged: only the interface with IPv4 addresses is kept.
    const InterfacesInfo info = readInterfaces(json, "10.1.0.6");
    ASSERT_EQ(info.details.size(), 1u);
    EXPECT_EQ(info.summary, "eth0|10.1.0.5,10.1.0.6|10.1.0.1,fd00::1");
    EXPECT_EQ(info.outbound, "eth0 (10.1.0.6)");
    EXPECT_EQ(adapterQueryText({}, servers), "[]");
    EXPECT_TRUE(readInterfaces("[]", "10.1.0.6").details.empty());
}

TEST(ResolvConfServers, Table) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"nameserver 10.0.0.1\nnameserver fd00::53\n", {"10.0.0.1", "fd00::53"}},
        {"# nameserver 1.1.1.1\n; nameserver 2.2.2.2\nsearch school.example\n"
         "\tnameserver\t10.0.0.2  # office\r\n",
         {"10.0.0.2"}},
        {"nameserver\nnameservers 1.1.1.1\noptions edns0\nnameserver 3.3.3.3", {"3.3.3.3"}},
        {"", {}},
    };
    for (const auto& [text, servers] : cases) EXPECT_EQ(resolvConfServers(text), servers) << text;
}

TEST(DefaultRouteInterface, Table) {
    const char* header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::pair<std::string, const char*> cases[] = {
        {std::string(header) + "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                               "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {std::string(header) + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                               "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                               "usb0\t00000000\t0100000B\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {std::string(header) + "eth0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        {std::string(header) + "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
        {"", ""},
    };
    for (const auto& [text, interface] : cases)
        EXPECT_EQ(defaultRouteInterface(text), interface) << text;
}

}  // namespace
}  // namespace netcheck
