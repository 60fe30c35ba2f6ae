// Sockets and the resolver on POSIX.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/net.h"

namespace netcheck {
namespace {

// Answers two questions through the system's socket calls: which local IPv4 address leads to a
// given remote one, and which addresses a host name has. The first opens a short-lived datagram
// socket, connects it and reads back its own address; the descriptor is closed on each return path
// by the owning type here. The second gives addresses in one 16-byte form, or a reason in words.
struct Socket {
    int fd;
    explicit Socket(int f) : fd(f) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<IPv4Bytes> udpLocalAddress(const IPv4Bytes& remote, std::uint16_t port) {
    const Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return std::nullopt;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, remote.data(), remote.size());
    // Connecting a datagram socket sends nothing. It makes the kernel pick a route and with it the
    // source address that getsockname reads below; with no route it fails.
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return std::nullopt;

    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return std::nullopt;
    IPv4Bytes address;
    std::memcpy(address.data(), &local.sin_addr, address.size());
    return address;
}

std::string resolverReason(int error) {
    if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY)
        return "no such host";
    return std::string("getaddrinfo: ") + ::gai_strerror(error);
}

Resolution resolveHost(std::string_view host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one socket type, so each address comes back once
    addrinfo* list = nullptr;
    // A string_view need not end in a null character, so the name is copied; the temporary lives
    // until the call returns.
    const int rc = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &list);
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);

    Resolution result;
    if (rc != 0) {
        result.reason = resolverReason(rc);
        return result;
    }
    result.ok = true;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        IPv6Bytes address{};
        if (a->ai_family == AF_INET) {
            address[10] = address[11] = 0xFF;
            std::memcpy(&address[12], &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr,
                        4);
        } else if (a->ai_family == AF_INET6) {
            std::memcpy(address.data(),
                        &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        result.addresses.push_back(address);
    }
    return result;
}

}  // namespace netcheck
