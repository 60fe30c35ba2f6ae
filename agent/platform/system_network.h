// What the system itself tells about its network, for machines that have no PowerShell to ask:
// Linux answers; Windows, where PowerShell is the source, answers nothing here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace netcheck {

// A network interface that is up and not loopback.
struct SystemInterface {
    unsigned index = 0;
    std::string name;
    std::vector<std::string> addresses;  // address texts: IPv4 first, then IPv6, each in the
                                         // kernel's order
};

// One DNS server of one interface, named by index (systemd-resolved) or by name (the others).
struct InterfaceServer {
    unsigned index = 0;
    std::string name;
    std::string server;
};

// The interfaces in the kernel's order; none where the system has no such source.
std::optional<std::vector<SystemInterface>> systemInterfaces();

// systemd-resolved's per-link DNS servers over D-Bus; none when it does not answer.
std::optional<std::vector<InterfaceServer>> resolvedServers();

// NetworkManager's per-device DNS servers over D-Bus; none when it does not answer.
std::optional<std::vector<InterfaceServer>> networkManagerServers();

// A whole file's text; none when it cannot be read.
std::optional<std::string> readSystemFile(const char* path);

// The system's own IPv4 route listing; none where the system has no such command.
std::optional<ProcessResult> systemRouteListing();

}  // namespace netcheck
