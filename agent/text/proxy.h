// Which proxy a request goes through.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The proxy for a request to `host`: `proxy` (HTTPS_PROXY, else https_proxy), or "" for a
// direct connection. Loopback hosts (localhost, 127.0.0.0/8, ::1) are always direct, and so
// is every host that `noProxy` (NO_PROXY, else no_proxy) lists. That list is separated by
// commas; an entry is "*" (every host), an IP address, an address range in CIDR form, or a
// domain name, which covers itself and its subdomains (a leading "." and a ":port" are
// ignored). Names compare without regard to case.
std::string proxyFor(std::string_view host, std::string_view proxy, std::string_view noProxy);

}  // namespace netcheck
