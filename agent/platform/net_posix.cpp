// Sockets and the resolver on POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/net.h"

namespace netcheck {
namespace {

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
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;

    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return std::nullopt;
    IPv4Bytes address;
    std::memcpy(address.data(), &local.sin_addr, address.size());
    return address;
}

}  // namespace netcheck
