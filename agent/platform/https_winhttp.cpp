// HTTPS through WinHTTP, the system's own client, which verifies certificates with the
// system's chain verifier and trust store.
//
// WinHTTP runs in asynchronous mode and we wait on each step ourselves, so every limit is
// exact: its own time-outs cannot stop a stalled TLS handshake, and a watchdog thread cannot
// unblock a synchronous call. As with the other backend, redirects are followed here, so that
// exactly 301, 302, 303, 307 and 308 are followed with their own method rules.
#include <windows.h>
// The others after windows.h, which defines their types.
#include <wincrypt.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "build_config.h"
#include "platform/https.h"
#include "platform/https_rules.h"
#include "platform/windows_target.h"
#include "text/proxy.h"
#include "text/url.h"
#include "text/utf16.h"

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif
#ifndef WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL
#define WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL 133
#define WINHTTP_PROTOCOL_FLAG_HTTP2 0x1
#endif
#ifndef WINHTTP_OPTION_DECOMPRESSION
#define WINHTTP_OPTION_DECOMPRESSION 118
#define WINHTTP_DECOMPRESSION_FLAG_GZIP 0x00000001
#endif

namespace netcheck {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::wstring wide(std::string_view text) {
    const std::u16string u = utf8ToUtf16(text);
    return std::wstring(u.begin(), u.end());
}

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

struct InternetHandle {
    HINTERNET h = nullptr;
    explicit InternetHandle(HINTERNET v = nullptr) : h(v) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() { reset(); }
    void reset(HINTERNET v = nullptr) {
        if (h) WinHttpCloseHandle(h);
        h = v;
    }
};

// A session holds its connections for reuse. Its proxy is fixed when it opens, so there is one
// session for direct requests and one for each proxy a request has gone through.
struct Session {
    std::string proxy;  // "host:port" (WinHTTP takes it without a scheme), or "" for direct
    InternetHandle handle;
    bool systemGzip = false;  // WinHTTP decodes gzip itself (Windows 8.1 and later)
};

std::vector<std::unique_ptr<Session>> sessions;

// WinHTTP speaks to HTTP proxies only; "http" also stands for a setting without a scheme.
constexpr std::string_view proxySchemes[] = {"http"};

Session* sessionFor(const std::string& proxy) {
    for (const auto& s : sessions)
        if (s->proxy == proxy) return s.get();
    auto session = std::make_unique<Session>();
    session->proxy = proxy;
    const std::wstring agent = wide(userAgent), name = wide(proxy);
    session->handle.reset(
        proxy.empty()
            ? WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
            : WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    const HINTERNET h = session->handle.h;
    if (!h) return nullptr;
    // Windows 7 offers TLS 1.2 only when asked; TLS 1.3 where the system has it.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
    session->systemGzip = WinHttpSetOption(h, WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof gzip);
    // Connecting is also watched below; sending and receiving have no limit of WinHTTP's.
    WinHttpSetTimeouts(h, 0, static_cast<int>(milliseconds(connectLimit).count()), 0, 0);
    sessions.push_back(std::move(session));
    return sessions.back().get();
}

// Waits until the step under way ends. Returns "" then, or what limit struck first.
std::string waitForStep(Call& call, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        WaitForSingleObject(call.wake, 50);
        const std::lock_guard<std::mutex> guard(call.lock);
        if (call.completed) return {};
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return "request timed out";
        if (const char* limit = connectLimitStruck(call.phase, now - call.phaseStart)) return limit;
    }
}

// Starts nothing: marks the next step as under way. Called before each asynchronous call.
void beginStep(Call& call) {
    const std::lock_guard<std::mutex> guard(call.lock);
    call.completed = 0;
}

// The end of a step that `started` (the asynchronous call's own answer): "" when it
// completed, else why not: the call refused, a limit struck, or WinHTTP reported an error.
std::string endOfStep(bool started, Call& call, const std::optional<Clock::time_point>& deadline) {
    if (!started) return systemMessage(GetLastError());
    std::string cause = waitForStep(call, deadline);
    if (cause.empty() && call.completed == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
        cause = systemMessage(call.error);
    return cause;
}

std::wstring queryHeader(HINTERNET request, DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    value.resize(size / sizeof(wchar_t));
    return value;
}

// The gzip stream decoded as far as it goes; a broken stream keeps what came before the fault
// and says so in `whole`.
std::string gunzip(const std::string& data, bool& whole) {
    whole = false;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return data;
    std::string out;
    char chunk[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
    }
    whole = rc == Z_STREAM_END;
    inflateEnd(&z);
    return out;
}

// Whether the request's answer came over a TLS session, which holds the server's certificate.
bool cameThroughTls(HINTERNET request) {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof certificate;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
        !certificate)
        return false;
    CertFreeCertificateContext(certificate);
    return true;
}

HttpsReply failure(std::string cause) {
    HttpsReply reply;
    reply.error = std::move(cause);
    return reply;
}

}  // namespace

// A GET without postBody, else a POST of it; redirects may turn a POST into a GET.
HttpsReply performRequest(std::string_view firstURL, std::optional<std::string_view> postBody,
                          BodyWanted bodyWanted, std::optional<milliseconds> overallLimit) {
    const ProxyEnvironment proxies = proxyEnvironment();
    std::optional<Clock::time_point> deadline;
    if (overallLimit) deadline = Clock::now() + *overallLimit;

    std::string url(firstURL);
    for (int request = 1;; ++request) {
        const auto parts = splitUrl(url);
        if (!parts || parts->scheme != "https") return failure("unsupported protocol in " + url);
        const ProxyChoice proxy = chooseProxy(parts->host, proxies, proxySchemes);
        if (!proxy.error.empty()) return failure(proxy.error);
        Session* session = sessionFor(proxy.proxy ? proxy.proxy->hostAndPort() : "");
        if (!session) return failure(systemMessage(GetLastError()));

        InternetHandle connection(WinHttpConnect(session->handle.h, wide(parts->host).c_str(),
                                                 static_cast<INTERNET_PORT>(parts->port), 0));
        if (!connection.h) return failure(systemMessage(GetLastError()));
        InternetHandle handle(WinHttpOpenRequest(
            connection.h, postBody ? L"POST" : L"GET", wide(parts->target).c_str(), nullptr,
            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
        if (!handle.h) return failure(systemMessage(GetLastError()));
        const HINTERNET h = handle.h;

        auto call = std::make_shared<Call>();
        auto* holder = new std::shared_ptr<Call>(call);  // released when WinHTTP closes the handle
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
        if (WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
                WINHTTP_INVALID_STATUS_CALLBACK ||
            !WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
            delete holder;
            return failure(systemMessage(GetLastError()));
        }

        DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
        std::wstring headers;
        if (postBody) headers += L"Content-Type: application/json\r\n";
        if (!session->systemGzip) headers += L"Accept-Encoding: gzip\r\n";
        if (postBody) call->body = std::string(*postBody);

        // The proxy's credentials, for Basic: given before the first send, and again when the
        // proxy answers 407, after which the request is sent once more.
        const bool credentials = proxy.proxy && proxy.proxy->hasCredentials;
        const auto giveCredentials = [&] {
            WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                  wide(proxy.proxy->user).c_str(),
                                  wide(proxy.proxy->password).c_str(), nullptr);
        };
        if (credentials) giveCredentials();

        DWORD status = 0;
        for (bool retried = false;; retried = true) {
            beginStep(*call);
            const bool sent =
                WinHttpSendRequest(h, headers.c_str(), static_cast<DWORD>(-1L),
                                   call->body.empty() ? WINHTTP_NO_REQUEST_DATA : call->body.data(),
                                   static_cast<DWORD>(call->body.size()),
                                   static_cast<DWORD>(call->body.size()), context);
            if (std::string cause = endOfStep(sent, *call, deadline); !cause.empty())
                return failure(cause);
            beginStep(*call);
            const bool receiving = WinHttpReceiveResponse(h, nullptr);
            if (std::string cause = endOfStep(receiving, *call, deadline); !cause.empty())
                return failure(cause);

            DWORD size = sizeof status;
            WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                WINHTTP_NO_HEADER_INDEX);
            // Only the proxy's own 407 (one that came without TLS) asks for its credentials.
            if (status != HTTP_STATUS_PROXY_AUTH_REQ || !credentials || retried ||
                cameThroughTls(h))
                break;
            giveCredentials();
        }
        // An answer that came without a TLS session came from the proxy, which refused the
        // tunnel: it is no answer of the service's.
        if (proxy.proxy && status != HTTP_STATUS_OK && !cameThroughTls(h))
            return failure("the proxy refused the tunnel: HTTP " + std::to_string(status));
        const std::wstring location = queryHeader(h, WINHTTP_QUERY_LOCATION);
        if (isFollowedRedirect(static_cast<long>(status)) && !location.empty()) {
            if (request == maxRequests) return failure(tooManyRedirects);
            url =
                resolveLocation(url, utf16ToUtf8(std::u16string(location.begin(), location.end())));
            if (redirectBecomesGet(static_cast<long>(status))) postBody.reset();
            continue;
        }

        HttpsReply reply;
        reply.received = true;
        reply.status = static_cast<long>(status);
        if (!bodyIsRead(bodyWanted, static_cast<long>(status))) return reply;

        // Each read asks for no more than has already arrived: a read that waits for more can
        // lose what it had taken when the connection then breaks (Wine does).
        std::string body;
        for (;;) {
            beginStep(*call);
            std::string broken = endOfStep(WinHttpQueryDataAvailable(h, nullptr), *call, deadline);
            if (broken.empty() && call->bytes > 0) {
                const DWORD ask = std::min<DWORD>(call->bytes, call->buffer.size());
                beginStep(*call);
                broken = endOfStep(WinHttpReadData(h, call->buffer.data(), ask, nullptr), *call,
                                   deadline);
            }
            if (!broken.empty()) {
                if (!keepsBodyCutShort(bodyWanted)) return failure(broken);
                break;  // what was read is used
            }
            if (call->bytes == 0) break;
            body.append(call->buffer.data(), call->bytes);
        }
        const std::wstring encoding = queryHeader(h, WINHTTP_QUERY_CONTENT_ENCODING);
        // A connection that closes before the announced length is a body cut short, which
        // WinHTTP may report as a normal end (Wine does). Where WinHTTP decoded gzip itself,
        // the length is of bytes we never saw.
        const bool decodedBySystem = session->systemGzip && !encoding.empty();
        const std::wstring length = queryHeader(h, WINHTTP_QUERY_CONTENT_LENGTH);
        if (!decodedBySystem && !length.empty() && !keepsBodyCutShort(bodyWanted) &&
            std::wcstoull(length.c_str(), nullptr, 10) > body.size())
            return failure("the body ended before its Content-Length");
        if (!session->systemGzip && _wcsicmp(encoding.c_str(), L"gzip") == 0) {
            bool whole = false;
            body = gunzip(body, whole);
            if (!whole && !keepsBodyCutShort(bodyWanted)) return failure("broken gzip body");
        }
        reply.body = std::move(body);
        return reply;
    }
}

void closeHttpsClient() {
    sessions.clear();
}

}  // namespace netcheck
