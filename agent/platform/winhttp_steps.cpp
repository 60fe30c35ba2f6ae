// The steps of one WinHTTP request: the status callback, giving up on a request, the limits
// and the system's words for an error.
#include "platform/winhttp_steps.h"

#include "text/utf16.h"

namespace netcheck {
namespace {

// Names for the WinHTTP errors a request commonly ends with, for systems that carry no text
// for them (Wine).
const char* winhttpErrorName(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            return "timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "name not resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "cannot connect";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "connection error";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "secure channel failure";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "secure channel error";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "invalid server response";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "unrecognized scheme";
        default:
            return nullptr;
    }
}

}  // namespace

std::wstring wide(std::string_view text) {
    const std::u16string u = utf8ToUtf16(text);
    return std::wstring(u.begin(), u.end());
}

// The system's words for a WinHTTP or Windows error code.
std::string systemMessage(DWORD code) {
    wchar_t* message = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0,
                             reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = n ? utf16ToUtf8({reinterpret_cast<const char16_t*>(message), n}) : "";
    LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (!text.empty()) return text;
    const char* name = winhttpErrorName(code);
    return "WinHTTP error " + std::to_string(code) + (name ? std::string(" (") + name + ")" : "");
}

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* holder = reinterpret_cast<std::shared_ptr<Call>*>(context);
    if (!holder) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        delete holder;
        return;
    }
    Call& call = **holder;
    const std::lock_guard<std::mutex> guard(call.lock);
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
            call.phase = ConnectPhase::handshaking;
            call.phaseStart = Clock::now();
            return;
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
            call.phase = ConnectPhase::connected;
            return;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            call.completed = status;
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            call.completed = status;
            call.bytes = *static_cast<DWORD*>(info);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            call.completed = status;
            call.bytes = length;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            call.completed = status;
            call.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
            break;
        default:
            return;
    }
    SetEvent(call.wake);
}

void abandon(Watch& watch) {
    std::vector<HINTERNET> closing;
    {
        const std::lock_guard<std::mutex> guard(watch.lock);
        watch.abandoned = true;
        closing.swap(watch.open);
    }
    // The request before its connection. A call blocked on the other thread keeps what it
    // uses alive inside WinHTTP until it returns.
    for (auto h = closing.rbegin(); h != closing.rend(); ++h) WinHttpCloseHandle(*h);
}

// Why no further step may be taken, or "".
std::string limitStruck(const Limits& limits) {
    if (limits.watch && limits.watch->abandoned) return timedOut;
    if (limits.deadline && Clock::now() >= *limits.deadline) return timedOut;
    return {};
}

// Waits until the step under way ends. Returns "" then, or what limit struck first.
std::string waitForStep(Call& call, const Limits& limits) {
    for (;;) {
        WaitForSingleObject(call.wake, 50);
        const std::lock_guard<std::mutex> guard(call.lock);
        if (call.completed) return {};
        if (std::string cause = limitStruck(limits); !cause.empty()) return cause;
        if (const char* limit = connectLimitStruck(call.phase, Clock::now() - call.phaseStart))
            return limit;
    }
}

}  // namespace netcheck
