// The network as Linux tells it: interfaces from getifaddrs (rtnetlink underneath), DNS
// servers from systemd-resolved or NetworkManager over the system bus (libsystemd, opened when
// first needed), routes from iproute2.
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "platform/system_network.h"
#include "text/address.h"

namespace netcheck {
namespace {

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
// libsystemd's bus calls, looked up the first time the bus is asked. Linked, the library and
// what it pulls in would be loaded at every start (a few milliseconds of each run), though only
// a run without powershell asks the bus; and a system without the library still answers from
// /etc/resolv.conf. Once opened, the library stays for the rest of the run.
struct BusLibrary {
    decltype(&sd_bus_open_system) openSystem = nullptr;
    decltype(&sd_bus_flush_close_unref) flushCloseUnref = nullptr;
    decltype(&sd_bus_message_new_method_call) newMethodCall = nullptr;
    decltype(&sd_bus_message_append) append = nullptr;
    decltype(&sd_bus_message_set_auto_start) setAutoStart = nullptr;
    decltype(&sd_bus_call) call = nullptr;
    decltype(&sd_bus_message_unref) unref = nullptr;
    decltype(&sd_bus_error_free) errorFree = nullptr;
    decltype(&sd_bus_message_enter_container) enterContainer = nullptr;
    decltype(&sd_bus_message_exit_container) exitContainer = nullptr;
    decltype(&sd_bus_message_read_array) readArray = nullptr;
    decltype(&sd_bus_message_read) read = nullptr;
    decltype(&sd_bus_message_skip) skip = nullptr;
};

std::optional<BusLibrary> openBusLibrary() {
    void* handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    BusLibrary library;
    bool complete = true;
    const auto find = [&](auto& function, const char* name) {
        function =
            reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
        complete = complete && function;
    };
    find(library.openSystem, "sd_bus_open_system");
    find(library.flushCloseUnref, "sd_bus_flush_close_unref");
    find(library.newMethodCall, "sd_bus_message_new_method_call");
    find(library.append, "sd_bus_message_append");
    find(library.setAutoStart, "sd_bus_message_set_auto_start");
    find(library.call, "sd_bus_call");
    find(library.unref, "sd_bus_message_unref");
    find(library.errorFree, "sd_bus_error_free");
    find(library.enterContainer, "sd_bus_message_enter_container");
    find(library.exitContainer, "sd_bus_message_exit_container");
    find(library.readArray, "sd_bus_message_read_array");
    find(library.read, "sd_bus_message_read");
    find(library.skip, "sd_bus_message_skip");
    if (complete) return library;
    dlclose(handle);
    return std::nullopt;
}

const std::optional<BusLibrary>& busLibrary() {
    static const std::optional<BusLibrary> library = openBusLibrary();
    return library;
}

// The bus calls, once busLibrary() has answered.
const BusLibrary& sdBus() {
    return *busLibrary();
}

struct BusDeleter {
    void operator()(sd_bus* bus) const { sdBus().flushCloseUnref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sdBus().unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sdBus().errorFree(&error); }
};

// One property of a service on the system bus, without starting the service if it is not
// running; the reply is left inside the variant. None when the service does not answer.
Message systemBusProperty(const char* service, const char* object, const char* interface,
                          const char* property, const char* type) {
    if (!busLibrary()) return nullptr;
    sd_bus* raw = nullptr;
    if (sdBus().openSystem(&raw) < 0) return nullptr;
    const std::unique_ptr<sd_bus, BusDeleter> bus(raw);
    sd_bus_message* request = nullptr;
    if (sdBus().newMethodCall(bus.get(), &request, service, object,
                              "org.freedesktop.DBus.Properties", "Get") < 0)
        return nullptr;
    const Message call(request);
    if (sdBus().append(request, "ss", interface, property) < 0 ||
        sdBus().setAutoStart(request, 0) < 0)
        return nullptr;
    BusError error;
    sd_bus_message* reply = nullptr;
    if (sdBus().call(bus.get(), request, 0, &error.error, &reply) < 0) return nullptr;
    Message answer(reply);
    if (sdBus().enterContainer(reply, 'v', type) <= 0) return nullptr;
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
    if (sdBus().enterContainer(m, 'a', "(iiay)") <= 0) return std::nullopt;
    std::vector<InterfaceServer> servers;
    int r;
    while ((r = sdBus().enterContainer(m, 'r', "iiay")) > 0) {
        int32_t index = 0, family = 0;
        const void* data = nullptr;
        std::size_t size = 0;
        if (sdBus().read(m, "ii", &index, &family) < 0 ||
            sdBus().readArray(m, 'y', &data, &size) < 0 || sdBus().exitContainer(m) < 0)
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
    if (sdBus().enterContainer(m, 'a', "a{sv}") <= 0) return std::nullopt;
    std::vector<InterfaceServer> servers;
    int r;
    while ((r = sdBus().enterContainer(m, 'a', "{sv}")) > 0) {
        std::string name;
        std::vector<std::string> nameservers;
        int e;
        while ((e = sdBus().enterContainer(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            if (sdBus().read(m, "s", &key) < 0) return std::nullopt;
            const char* text = nullptr;
            if (std::strcmp(key, "interface") == 0) {
                if (sdBus().read(m, "v", "s", &text) < 0) return std::nullopt;
                name = text;
            } else if (std::strcmp(key, "nameservers") == 0) {
                if (sdBus().enterContainer(m, 'v', "as") <= 0 ||
                    sdBus().enterContainer(m, 'a', "s") <= 0)
                    return std::nullopt;
                int s;
                while ((s = sdBus().read(m, "s", &text)) > 0) nameservers.push_back(text);
                if (s < 0 || sdBus().exitContainer(m) < 0 || sdBus().exitContainer(m) < 0)
                    return std::nullopt;
            } else if (sdBus().skip(m, "v") < 0) {
                return std::nullopt;
            }
            if (sdBus().exitContainer(m) < 0) return std::nullopt;
        }
        if (e < 0 || sdBus().exitContainer(m) < 0) return std::nullopt;
        for (std::string& server : nameservers)
            if (!name.empty()) servers.push_back({0, name, std::move(server)});
    }
    if (r < 0) return std::nullopt;
    return servers;
}

std::optional<std::string> readSystemFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

// iproute2's listing of the main table, found on PATH or where Debian keeps it (a normal
// user's PATH holds neither /usr/sbin nor /sbin).
std::optional<ProcessResult> systemRouteListing() {
    return runProgram("ip", {"-4", "route", "show", "table", "main"}, {"/usr/sbin", "/sbin"});
}

}  // namespace netcheck
