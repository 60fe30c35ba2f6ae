// The network as Linux tells it: interfaces from getifaddrs (rtnetlink underneath), DNS
// servers from systemd-resolved or NetworkManager over the system bus, routes from iproute2.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/system_network.h"
#include "text/address.h"

namespace netcheck {
namespace {

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

// One property of a service on the system bus, without starting the service if it is not
// running; the reply is left inside the variant. None when the service does not answer.
Message systemBusProperty(const char* service, const char* object, const char* interface,
                          const char* property, const char* type) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return nullptr;
    const std::unique_ptr<sd_bus, BusDeleter> bus(raw);
    sd_bus_message* request = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &request, service, object,
                                       "org.freedesktop.DBus.Properties", "Get") < 0)
        return nullptr;
    const Message call(request);
    if (sd_bus_message_append(request, "ss", interface, property) < 0 ||
        sd_bus_message_set_auto_start(request, 0) < 0)
        return nullptr;
    BusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus.get(), request, 0, &error.error, &reply) < 0) return nullptr;
    Message answer(reply);
    if (sd_bus_message_enter_container(reply, 'v', type) <= 0) return nullptr;
    return answer;
}

// The text of an address of `family` held in `size` bytes; "" for any other shape.
std::string addressText(int family, const void* data, std::size_t size) {
    if (family == AF_INET && size == sizeof(IPv4Bytes)) {
        IPv4Bytes bytes;
        std::memcpy(bytes.data(), data, bytes.size());
        return ipv4Text(bytes);
    }
    if (family == AF_INET6 && size == sizeof(IPv6Bytes)) {
        IPv6Bytes bytes;
        std::memcpy(bytes.data(), data, bytes.size());
        return ipv6Text(bytes);
    }
    return {};
}

}  // namespace

std::optional<std::vector<SystemInterface>> systemInterfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

    struct Found {
        SystemInterface interface;
        std::vector<std::string> v6;
    };
    std::vector<Found> found;
    for (const ifaddrs* a = list.get(); a; a = a->ifa_next) {
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK) || !a->ifa_name) continue;
        auto it = std::find_if(found.begin(), found.end(),
                               [&](const Found& f) { return f.interface.name == a->ifa_name; });
        if (it == found.end()) {
            found.push_back({{if_nametoindex(a->ifa_name), a->ifa_name, {}}, {}});
            it = found.end() - 1;
        }
        if (!a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family == AF_INET)
            it->interface.addresses.push_back(addressText(
                family, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4));
        else if (family == AF_INET6)
            it->v6.push_back(addressText(
                family, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16));
    }
    std::vector<SystemInterface> interfaces;
    for (Found& f : found) {
        f.interface.addresses.insert(f.interface.addresses.end(), f.v6.begin(), f.v6.end());
        interfaces.push_back(std::move(f.interface));
    }
    return interfaces;
}

// The Manager's "DNS" property: (ifindex, family, address bytes) for every link, ifindex 0
// for the global servers, which belong to no interface.
std::optional<std::vector<InterfaceServer>> resolvedServers() {
    const Message reply = systemBusProperty("org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                            "org.freedesktop.resolve1.Manager", "DNS", "a(iiay)");
    if (!reply) return std::nullopt;
    sd_bus_message* m = reply.get();
    if (sd_bus_message_enter_container(m, 'a', "(iiay)") <= 0) return std::nullopt;
    std::vector<InterfaceServer> servers;
    int r;
    while ((r = sd_bus_message_enter_container(m, 'r', "iiay")) > 0) {
        int32_t index = 0, family = 0;
        const void* data = nullptr;
        std::size_t size = 0;
        if (sd_bus_message_read(m, "ii", &index, &family) < 0 ||
            sd_bus_message_read_array(m, 'y', &data, &size) < 0 ||
            sd_bus_message_exit_container(m) < 0)
            return std::nullopt;
        std::string text = addressText(family, data, size);
        if (index > 0 && !text.empty())
            servers.push_back({static_cast<unsigned>(index), {}, std::move(text)});
    }
    if (r < 0) return std::nullopt;
    return servers;
}

// The DnsManager's "Configuration" property: one dictionary per configuration, with its
// "interface" name and its "nameservers".
std::optional<std::vector<InterfaceServer>> networkManagerServers() {
    const Message reply = systemBusProperty(
        "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/DnsManager",
        "org.freedesktop.NetworkManager.DnsManager", "Configuration", "aa{sv}");
    if (!reply) return std::nullopt;
    sd_bus_message* m = reply.get();
    if (sd_bus_message_enter_container(m, 'a', "a{sv}") <= 0) return std::nullopt;
    std::vector<InterfaceServer> servers;
    int r;
    while ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) > 0) {
        std::string name;
        std::vector<std::string> nameservers;
        int e;
        while ((e = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(m, "s", &key) < 0) return std::nullopt;
            const char* text = nullptr;
            if (std::strcmp(key, "interface") == 0) {
                if (sd_bus_message_read(m, "v", "s", &text) < 0) return std::nullopt;
                name = text;
            } else if (std::strcmp(key, "nameservers") == 0) {
                if (sd_bus_message_enter_container(m, 'v', "as") <= 0 ||
                    sd_bus_message_enter_container(m, 'a', "s") <= 0)
                    return std::nullopt;
                int s;
                while ((s = sd_bus_message_read(m, "s", &text)) > 0) nameservers.push_back(text);
                if (s < 0 || sd_bus_message_exit_container(m) < 0 ||
                    sd_bus_message_exit_container(m) < 0)
                    return std::nullopt;
            } else if (sd_bus_message_skip(m, "v") < 0) {
                return std::nullopt;
            }
            if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
        }
        if (e < 0 || sd_bus_message_exit_container(m) < 0) return std::nullopt;
        for (std::string& server : nameservers)
            if (!name.empty()) servers.push_back({0, name, std::move(server)});
    }
    if (r < 0) return std::nullopt;
    return servers;
}

std::optional<std::string> readSystemFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return text.str();
}

// iproute2's listing of the main table, found on PATH or where Debian keeps it (a normal
// user's PATH holds neither /usr/sbin nor /sbin).
std::optional<ProcessResult> systemRouteListing() {
    return runProgram("ip", {"-4", "route", "show", "table", "main"}, {"/usr/sbin", "/sbin"});
}

}  // namespace netcheck
