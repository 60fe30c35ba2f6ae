// The steps of one WinHTTP request in asynchronous mode: what a request shares with WinHTTP's
// callback thread, the handles it opens, and the waits that hold each step to its limits.
#pragma once

#include <windows.h>
// After windows.h, which defines its types.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https_rules.h"

namespace netcheck {

using Clock = std::chrono::steady_clock;

// UTF-8 text as the wide characters WinHTTP takes.
std::wstring wide(std::string_view text);

// The system's words for a WinHTTP or Windows error code.
std::string systemMessage(DWORD code);

// What one request shares with WinHTTP's callback thread. It lives until WinHTTP reports the
// request handle closed, which may come after the waiting side has given up on it.
struct Call {
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::mutex lock;
    DWORD completed = 0;  // the callback status that ended the step under way; 0 while it runs
    DWORD error = 0;      // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
    DWORD bytes = 0;      // with WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE and _READ_COMPLETE
    ConnectPhase phase = ConnectPhase::connecting;
    Clock::time_point phaseStart = Clock::now();
    std::string body;  // the request body, alive as long as the request
    std::vector<char> buffer = std::vector<char>(64 * 1024);

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { CloseHandle(wake); }
};

// WinHTTP's status callback: notes the phase of connecting, and wakes the waiting side when a
// step has ended. The context value holds the request's Call.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

// What a request's own thread shares with the caller waiting for it. A caller that gives up
// marks the request abandoned and closes the handles listed here; the thread takes no further
// step once it has control again, and finds its handles already closed.
struct Watch {
    std::mutex lock;
    std::atomic<bool> abandoned{false};
    std::vector<HINTERNET> open;  // in the order they were opened
};

// Gives up on a request: marks it abandoned and closes its handles, the request before its
// connection.
void abandon(Watch& watch);

// One WinHTTP handle, closed on every way out, unless a caller that abandoned the request
// (`watch`) has closed it already.
struct InternetHandle {
    HINTERNET h = nullptr;
    Watch* watch = nullptr;

    explicit InternetHandle(HINTERNET v = nullptr, Watch* w = nullptr) : watch(w) { reset(v); }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() { reset(); }

    void reset(HINTERNET v = nullptr) {
        if (h) {
            bool mine = true;
            if (watch) {
                const std::lock_guard<std::mutex> guard(watch->lock);
                const auto at = std::find(watch->open.begin(), watch->open.end(), h);
                mine = at != watch->open.end();
                if (mine) watch->open.erase(at);
            }
            if (mine) WinHttpCloseHandle(h);
        }
        h = v;
        if (!h || !watch) return;
        const std::lock_guard<std::mutex> guard(watch->lock);
        if (watch->abandoned) {
            WinHttpCloseHandle(h);
            h = nullptr;
        } else {
            watch->open.push_back(h);
        }
    }
};

// What a request's steps are held to: its deadline, if it has one, and whether its caller is
// still waiting for it.
struct Limits {
    std::optional<Clock::time_point> deadline;
    Watch* watch = nullptr;
};

constexpr const char* timedOut = "request timed out";

// Why no further step may be taken, or "".
std::string limitStruck(const Limits& limits);

// Waits until the step under way ends. Returns "" then, or what limit struck first.
std::string waitForStep(Call& call, const Limits& limits);

// One asynchronous step: `start` makes the call. Returns "" once the step has completed, else
// why not: a limit struck before or during it, the call refused, or WinHTTP reported an error.
// The limits are looked at before the step and again after it, since a step can complete at
// once, many times in a row, while a body streams in.
template <class Start>
std::string step(Call& call, const Limits& limits, Start start) {
    if (std::string cause = limitStruck(limits); !cause.empty()) return cause;
    {
        const std::lock_guard<std::mutex> guard(call.lock);
        call.completed = 0;
    }
    if (!start()) return systemMessage(GetLastError());
    std::string cause = waitForStep(call, limits);
    if (cause.empty() && call.completed == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
        cause = systemMessage(call.error);
    if (cause.empty()) cause = limitStruck(limits);
    return cause;
}

}  // namespace netcheck
