// The remote checks.
#include "remote_checks.h"

namespace netcheck {

std::string getPublicIP() {
    return {};  // arrives with the collectors
}

std::string resolveDomain(std::string_view) {
    return {};  // arrives with the collectors
}

}  // namespace netcheck
