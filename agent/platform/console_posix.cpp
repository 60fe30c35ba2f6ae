// The console on POSIX: plain reads and writes on descriptors 0 and 1.
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/console.h"
#include "platform/console_io.h"

namespace netcheck {

// Moves bytes between the shared console code and descriptors 0 and 1; prepareConsole must run
// before the first write for a closed pipe to be survivable.
void prepareConsole() {
    std::signal(SIGPIPE, SIG_IGN);
}

std::size_t readInput(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

void writeOut(std::string_view text) {
    while (!text.empty()) {
        // One call may take just part of the text, so the loop sends the rest.
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace netcheck
