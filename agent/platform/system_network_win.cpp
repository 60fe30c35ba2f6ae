// On Windows, PowerShell is the source of the adapters and routes: the system answers nothing
// here.
#include "platform/system_network.h"

namespace netcheck {

std::optional<std::vector<SystemInterface>> systemInterfaces() {
    return std::nullopt;
}

std::optional<std::vector<InterfaceServer>> resolvedServers() {
    return std::nullopt;
}

std::optional<std::vector<InterfaceServer>> networkManagerServers() {
    return std::nullopt;
}

std::optional<std::string> readSystemFile(const char*) {
    return std::nullopt;
}

std::optional<ProcessResult> systemRouteListing() {
    return std::nullopt;
}

}  // namespace netcheck
