// The line reader and the final wait, shared by every platform.
#include "platform/console.h"

#include <cstring>

#include "platform/console_io.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace netcheck {

std::string readInputLine() {
    char buffer[4096];
    std::string line;
    for (;;) {
        const std::size_t n = readInput(buffer, sizeof buffer);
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
    while (readInput(&c, 1) == 1) {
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
        while (ch.size() < length && readInput(&c, 1) == 1) ch.push_back(c);
        const Utf8Char decoded = decodeUtf8(ch, 0);
        if (!decoded.valid || decoded.length != ch.size() || !isWhiteSpace(decoded.codePoint))
            return;
    }
}

}  // namespace netcheck
