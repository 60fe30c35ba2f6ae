// Sockets and the resolver on Windows, through Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>

#include "platform/net.h"
#include "platform/windows_target.h"
#include "text/utf16.h"

namespace netcheck {
namespace {

// Winsock is started once, on first use, and left to the end of the process.
bool winsockReady() {
    // The initialiser runs once, even with several threads calling. A failure is remembered too,
    // so later calls return false without another attempt.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// Owns one socket and closes it on each return path. SOCKET is an unsigned type, so failure is
// told by INVALID_SOCKET and not by a negative value.
struct Socket {
    SOCKET s;
    explicit Socket(SOCKET v) : s(v) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

}  // namespace

std::string resolverReason(int error) {
    if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA) return "no such host";
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in message, hence
    // the cast of a pointer to a pointer. The result is the length without the terminator, or 0
    // when there is no text for the code.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = n ? utf16ToUtf8({reinterpret_cast<const char16_t*>(message), n}) : "";
    // message is still null if formatting failed, and LocalFree accepts that. The text has already
    // been converted into a string of our own.
    LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Reached when the system has no message or one of line ends only: code 5 would then give
    // "getaddrinfow: error 5".
    if (text.empty()) text = "error " + std::to_string(error);
    return "getaddrinfow: " + text;
}

std::optional<IPv4Bytes> udpLocalAddress(const IPv4Bytes& remote, std::uint16_t port) {
    if (!winsockReady()) return std::nullopt;
    const Socket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (s.s == INVALID_SOCKET) return std::nullopt;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, remote.data(), remote.size());
    // Nothing is sent by connecting a datagram socket; it only fixes the route and the local
    // address that getsockname reads next.
    if (connect(s.s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::nullopt;

    sockaddr_in local{};
    int length = sizeof local;
    if (getsockname(s.s, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return std::nullopt;
    IPv4Bytes address;
    std::memcpy(address.data(), &local.sin_addr, address.size());
    return address;
}

Resolution resolveHost(std::string_view host) {
    Resolution result;
    if (!winsockReady()) {
        // No lookup took place, but the caller still gets a worded reason, with ok left unset by
        // this function.
        result.reason = resolverReason(WSANOTINITIALISED);
        return result;
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one socket type, so each address comes back once
    ADDRINFOW* list = nullptr;
    // Kept in a named variable because the call below reads through a pointer into it.
    const std::u16string name = utf8ToUtf16(host);
    const int rc =
        GetAddrInfoW(reinterpret_cast<const wchar_t*>(name.c_str()), nullptr, &hints, &list);
    // Frees the whole linked list on return. After a failure the pointer is still null, and
    // unique_ptr then skips the deleter.
    const std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> owned(list, FreeAddrInfoW);
    if (rc != 0) {
        result.reason = resolverReason(rc);
        return result;
    }
    result.ok = true;
    for (const ADDRINFOW* a = list; a; a = a->ai_next) {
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
