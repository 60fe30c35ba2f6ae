// Which proxy a request goes through, and what a proxy setting says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// The proxy for a request to `host` on `port`: `proxy` (HTTPS_PROXY, else https_proxy), or
// "" for a direct connection. Loopback hosts (localhost, 127.0.0.0/8, ::1) are always direct,
// and so is every host that `noProxy` (NO_PROXY, else no_proxy) lists. That list is separated
// by commas; an entry is "*" (every host), an IP address (IPv6 in brackets where a port
// follows), an address range in CIDR form, or a domain name, which covers itself and its
// subdomains; a leading "." or "*." before a domain says the same. An entry that ends in
// ":port" covers that port only. Names compare without regard to case or a trailing dot.
std::string proxyFor(std::string_view host, int port, std::string_view proxy,
                     std::string_view noProxy);

// A proxy setting in its parts: "[scheme://][user[:password]@]host[:port][/...]".
struct ProxySetting {
    std::string scheme;  // lower case; "http" where the setting names none
    std::string host;    // without brackets for IPv6
    int port = 0;        // the scheme's default where none is given
    std::string user;    // percent-decoded, as are the password
    std::string password;
    bool hasCredentials = false;

    // "host:port", with brackets around an IPv6 host: the proxy without scheme or credentials.
    std::string hostAndPort() const;
};

// Empty when the setting has no host or a port that is not one.
std::optional<ProxySetting> parseProxySetting(std::string_view setting);

}  // namespace netcheck
