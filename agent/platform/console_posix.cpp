// The console on POSIX: plain reads and writes on descriptors 0 and 1.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace netcheck {
namespace {

// read(2) that retries on EINTR; returns 0 at the end of input and on any error.
std::size_t readSome(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

}  // namespace

void writeOut(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readInputLine() {
    char buffer[4096];
    std::string line;
    for (;;) {
        const std::size_t n = readSome(buffer, sizeof buffer);
        if (n == 0) return line;
        if (const void* lf = std::memchr(buffer, '\n', n)) {
            line.append(buffer, static_cast<const char*>(lf) - buffer + 1);
            return line;
        }
        line.append(buffer, n);
    }
}

void waitForEnter() {
    char c;
    while (readSome(&c, 1) == 1) {
        if (c == '\n') return;
        const auto lead = static_cast<unsigned char>(c);
        if (lead < 0x80) {
            if (!isWhiteSpace(lead)) return;
            continue;
        }
        if (lead < 0xC2 || lead > 0xF4) return;  // begins no character: not white space
        // A multi-byte character: take in its continuation bytes, then judge it whole.
        std::string ch(1, c);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        while (ch.size() < length && readSome(&c, 1) == 1) ch.push_back(c);
        const Utf8Char decoded = decodeUtf8(ch, 0);
        if (!decoded.valid || decoded.length != ch.size() || !isWhiteSpace(decoded.codePoint))
            return;
    }
}

}  // namespace netcheck
