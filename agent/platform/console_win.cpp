// The console on Windows. A real console is written with WriteConsoleW and read with
// ReadConsoleW, so Chinese text shows and arrives right whatever the console's code page;
// a redirected handle carries the UTF-8 bytes unchanged.
#include <windows.h>

#include <string>

#include "platform/console.h"
#include "platform/console_io.h"
#include "platform/windows_target.h"
#include "text/utf16.h"

namespace netcheck {
namespace {

bool isConsole(HANDLE h) {
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// Standard input as UTF-8 bytes. Console input is converted a line (or a character) at a
// time; what does not fit the caller's buffer waits for the next read.
struct Input {
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    bool console = isConsole(handle);
    bool atLineStart = true;
    bool ended = false;
    std::u16string highSurrogate;  // the first half of a pair whose second half is still to come
    std::string pending;

    std::size_t read(char* buffer, std::size_t size) {
        if (!console) {
            DWORD n = 0;
            if (!ReadFile(handle, buffer, static_cast<DWORD>(size), &n, nullptr)) return 0;
            return n;
        }
        while (pending.empty() && !ended) fillFromConsole(size);
        const std::size_t n = std::min(size, pending.size());
        pending.copy(buffer, n);
        pending.erase(0, n);
        return n;
    }

    void fillFromConsole(std::size_t bytesWanted) {
        // Three UTF-8 bytes at most per UTF-16 unit; a one-byte read asks for one unit.
        wchar_t units[1366];
        const DWORD ask = static_cast<DWORD>(
            std::max<std::size_t>(1, std::min<std::size_t>(bytesWanted / 3, 1366)));
        DWORD got = 0;
        if (!ReadConsoleW(handle, units, ask, &got, nullptr) || got == 0) {
            ended = true;
            return;
        }
        std::u16string typed = highSurrogate;
        typed.append(reinterpret_cast<const char16_t*>(units), got);
        highSurrogate.clear();
        if (typed.back() >= 0xD800 && typed.back() < 0xDC00) {
            highSurrogate = typed.back();
            typed.pop_back();
            if (typed.empty()) return;
        }
        const ConsoleText text = consoleText(typed, atLineStart);
        if (text.endOfInput) {
            ended = true;
            return;
        }
        atLineStart = typed.back() == u'\n';
        pending += text.utf8;
    }
};

Input& input() {
    static Input in;
    return in;
}

}  // namespace

// Windows raises no signal for a closed pipe: the write just fails.
void prepareConsole() {}

std::size_t readInput(char* buffer, std::size_t size) {
    return input().read(buffer, size);
}

void writeOut(std::string_view text) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (isConsole(out)) {
        const std::u16string wide = utf8ToUtf16(text);
        const auto* p = reinterpret_cast<const wchar_t*>(wide.data());
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
            if (!WriteConsoleW(out, p, chunk, &written, nullptr) || written == 0) return;
            p += written;
            left -= written;
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0)
            return;
        text.remove_prefix(written);
    }
}

}  // namespace netcheck
