// HTTPS through WinHTTP, the system's own client, which verifies certificates with the
// system's chain verifier and trust store.
//
// WinHTTP runs in asynchronous mode and we wait on each step ourselves, so every limit is
// exact: its own time-outs cannot stop a stalled TLS handshake, and a watchdog thread cannot
// unblock a synchronous call. Some calls still block on the calling thread (Wine reads the
// next chunk's size line inside WinHttpQueryDataAvailable), so a request with an overall
// limit runs its steps on a thread of its own, which is abandoned, with its handles closed,
// when the limit strikes. As with the other backend, redirects are followed here, so that
// exactly 301, 302, 303, 307 and 308 are followed with their own method rules.
#include <windows.h>
// The others after windows.h, which defines their types.
#include <wincrypt.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "build_config.h"
#include "platform/https.h"
#include "platform/https_rules.h"
#include "platform/windows_target.h"
#include "platform/winhttp_limits.h"
#include "text/json_scan.h"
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

// What a request's own thread shares with the caller waiting for it. A caller that gives up
// marks the request abandoned and closes the handles listed here; the thread takes no further
// step once it has control again, and finds its handles already closed.
struct Watch {
    std::mutex lock;
    std::atomic<bool> abandoned{false};
    std::vector<HINTERNET> open;  // in the order they were opened
};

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

// A session holds its connections for reuse. Its proxy is fixed when it opens, so there is one
// session for direct requests and one for each proxy a request has gone through. A request's
// thread holds its session as long as it runs, which may be past the end of the client.
struct Session {
    std::string proxy;  // "host:port" (WinHTTP takes it without a scheme), or "" for direct
    InternetHandle handle;
    bool systemGzip = false;  // WinHTTP decodes gzip itself (Windows 8.1 and later)
};

std::mutex sessionsLock;
std::vector<std::shared_ptr<Session>> sessions;

// WinHTTP speaks to HTTP proxies only; "http" also stands for a setting without a scheme.
constexpr std::string_view proxySchemes[] = {"http"};

// Every time limit of WinHTTP's own, set on a session or a request (winhttp_limits.h).
void setTimeouts(HINTERNET h, std::optional<milliseconds> timeLeft) {
    const WinHttpTimeouts t = winHttpTimeouts(timeLeft);
    WinHttpSetTimeouts(h, t.resolve, t.connect, t.send, t.receive);
    DWORD response = t.receiveResponse;
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
}

std::shared_ptr<Session> sessionFor(const std::string& proxy) {
    const std::lock_guard<std::mutex> guard(sessionsLock);
    for (const auto& s : sessions)
        if (s->proxy == proxy) return s;
    auto session = std::make_shared<Session>();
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
    setTimeouts(h, std::nullopt);  // each request sets its own again
    sessions.push_back(session);
    return session;
}

// What a request's steps are held to: its deadline, if it has one, and whether its caller is
// still waiting for it.
struct Limits {
    std::optional<Clock::time_point> deadline;
    Watch* watch = nullptr;
};

constexpr const char* timedOut = "request timed out";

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

bool hasToken(const std::wstring& value, const wchar_t* token) {
    std::wstring lower(value);
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    return lower.find(token) != std::wstring::npos;
}

// A header value as the bytes that came on the wire. WinHTTP hands values back decoded with
// the system's ANSI code page, so the same code page turns them back into those bytes (a raw
// UTF-8 Location included). Where that cannot be done without loss, the value is taken as
// WinHTTP gave it.
std::string headerBytes(const std::wstring& value) {
    if (std::all_of(value.begin(), value.end(), [](wchar_t c) { return c < 0x80; }))
        return std::string(value.begin(), value.end());
    const std::string asText = utf16ToUtf8(std::u16string(value.begin(), value.end()));
    const UINT codePage = GetACP();
    if (codePage == CP_UTF8) return asText;
    BOOL lossy = FALSE;
    const int size = static_cast<int>(value.size());
    const int n = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, value.data(), size, nullptr,
                                      0, nullptr, &lossy);
    if (n <= 0 || lossy) return asText;
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, value.data(), size, bytes.data(), n,
                        nullptr, &lossy);
    return lossy ? asText : bytes;
}

// A gzip stream decoded piece by piece as it arrives. Each decoded piece goes to `take`,
// which answers whether it wants more; a stream that breaks keeps what came before the fault.
struct GunzipStream {
    z_stream z{};
    bool started = false;
    bool ended = false;   // the stream ended well; nothing after it is looked at
    bool broken = false;  // the stream broke, or could not be begun

    GunzipStream() = default;
    GunzipStream(const GunzipStream&) = delete;
    GunzipStream& operator=(const GunzipStream&) = delete;
    ~GunzipStream() {
        if (started) inflateEnd(&z);
    }

    template <class Take>
    void feed(const char* data, std::size_t n, Take take) {
        if (ended || broken) return;
        if (!started) {
            if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
                broken = true;
                return;
            }
            started = true;
        }
        char out[16 * 1024];
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(n);
        for (;;) {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            const int rc = inflate(&z, Z_NO_FLUSH);
            const bool more = take(out, sizeof out - z.avail_out);
            if (rc == Z_STREAM_END) {
                ended = true;
                return;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                broken = true;
                return;
            }
            if (!more || (z.avail_in == 0 && z.avail_out != 0)) return;
        }
    }
};

// The GET's body as far as its first JSON value, decoded from gzip on the way where WinHTTP
// does not decode it itself. Holds no more than the value's bound, whatever arrives.
struct FirstValueReader {
    FirstValueScan scan;
    std::string body;
    bool gzip = false;
    GunzipStream gunzip;

    bool valueOpen() const { return scan.state == FirstValueState::needMore; }
    bool done() const { return !valueOpen() || gunzip.ended || gunzip.broken; }
    // The gzip stream broke before the value ended.
    bool broken() const { return gunzip.broken && valueOpen(); }

    bool takeDecoded(const char* data, std::size_t n) {
        const std::size_t before = scan.seen;
        scanFirstValue(scan, {data, n});
        const std::size_t upTo = scan.state == FirstValueState::complete ? scan.end : scan.seen;
        body.append(data, upTo - before);
        return valueOpen();
    }

    // One piece of the body as it came.
    void take(const char* data, std::size_t n) {
        if (!gzip) {
            takeDecoded(data, n);
            return;
        }
        gunzip.feed(data, n, [&](const char* out, std::size_t m) { return takeDecoded(out, m); });
    }
};

// The POST's error text, decoded from gzip on the way where WinHTTP does not decode it itself,
// kept up to its bound and dropped beyond it.
struct ErrorTextReader {
    KeptText kept;
    bool gzip = false;
    GunzipStream gunzip;

    void take(const char* data, std::size_t n) {
        if (kept.full) return;
        if (!gzip) {
            kept.take({data, n});
            return;
        }
        gunzip.feed(data, n, [&](const char* out, std::size_t m) {
            kept.take({out, m});
            return !kept.full;
        });
    }
};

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

// A GET without postBody, else a POST of it; redirects may turn a POST into a GET. Runs on
// the caller's thread, or on a request thread of its own when `limits` has a watch.
HttpsReply performSteps(std::string url, std::optional<std::string> postBody, BodyWanted bodyWanted,
                        const Limits& limits) {
    const ProxyEnvironment proxies = proxyEnvironment();
    for (int request = 1;; ++request) {
        if (std::string cause = limitStruck(limits); !cause.empty()) return failure(cause);
        const auto parts = splitUrl(url);
        if (!parts || parts->scheme != "https") return failure("unsupported protocol in " + url);
        const ProxyChoice proxy = chooseProxy(parts->host, parts->port, proxies, proxySchemes);
        if (!proxy.error.empty()) return failure(proxy.error);
        const std::shared_ptr<Session> session =
            sessionFor(proxy.proxy ? proxy.proxy->hostAndPort() : "");
        if (!session) return failure(systemMessage(GetLastError()));

        InternetHandle connection(WinHttpConnect(session->handle.h, wide(parts->host).c_str(),
                                                 static_cast<INTERNET_PORT>(parts->port), 0),
                                  limits.watch);
        if (!connection.h) return failure(systemMessage(GetLastError()));
        InternetHandle handle(
            WinHttpOpenRequest(connection.h, postBody ? L"POST" : L"GET",
                               wide(parts->target).c_str(), nullptr, WINHTTP_NO_REFERER,
                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE),
            limits.watch);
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
        std::optional<milliseconds> timeLeft;
        if (limits.deadline)
            timeLeft = std::chrono::duration_cast<milliseconds>(*limits.deadline - Clock::now());
        setTimeouts(h, timeLeft);
        std::wstring headers;
        if (postBody) headers += L"Content-Type: application/json\r\n";
        if (!session->systemGzip) headers += L"Accept-Encoding: gzip\r\n";
        if (postBody) call->body = *postBody;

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
            std::string cause = step(*call, limits, [&] {
                return WinHttpSendRequest(
                    h, headers.c_str(), static_cast<DWORD>(-1L),
                    call->body.empty() ? WINHTTP_NO_REQUEST_DATA : call->body.data(),
                    static_cast<DWORD>(call->body.size()), static_cast<DWORD>(call->body.size()),
                    context);
            });
            if (cause.empty())
                cause = step(*call, limits, [&] { return WinHttpReceiveResponse(h, nullptr); });
            if (!cause.empty()) return failure(cause);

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
            url = resolveLocation(url, headerBytes(location));
            if (redirectBecomesGet(static_cast<long>(status))) postBody.reset();
            continue;
        }

        HttpsReply reply;
        reply.received = true;
        reply.status = static_cast<long>(status);
        if (!bodyIsRead(bodyWanted, static_cast<long>(status))) return reply;

        const std::wstring encoding = queryHeader(h, WINHTTP_QUERY_CONTENT_ENCODING);
        const bool ourGzip = !session->systemGzip && _wcsicmp(encoding.c_str(), L"gzip") == 0;
        // A connection that closes before the announced length is a body cut short, which
        // WinHTTP may report as a normal end (Wine does). A chunked body is framed by its
        // chunks, whatever Content-Length says; where WinHTTP decoded gzip itself, the length
        // is of bytes we never saw.
        const bool chunked = hasToken(queryHeader(h, WINHTTP_QUERY_TRANSFER_ENCODING), L"chunked");
        const bool decodedBySystem = session->systemGzip && !encoding.empty();
        const std::wstring length = queryHeader(h, WINHTTP_QUERY_CONTENT_LENGTH);
        const auto endsShort = [&](std::size_t received) {
            return !chunked && !decodedBySystem && !length.empty() &&
                   std::wcstoull(length.c_str(), nullptr, 10) > received;
        };

        // Each read asks for no more than has already arrived: a read that waits for more can
        // lose what it had taken when the connection then breaks (Wine does).
        const auto readPiece = [&]() -> std::string {
            std::string broken =
                step(*call, limits, [&] { return WinHttpQueryDataAvailable(h, nullptr); });
            if (broken.empty() && call->bytes > 0) {
                const DWORD ask = std::min<DWORD>(call->bytes, call->buffer.size());
                broken = step(*call, limits, [&] {
                    return WinHttpReadData(h, call->buffer.data(), ask, nullptr);
                });
            }
            return broken;
        };

        if (readsFirstValueOnly(bodyWanted)) {
            // Read until the first value has ended; what would follow is never waited for.
            FirstValueReader reader;
            reader.gzip = ourGzip;
            std::size_t received = 0;
            while (!reader.done()) {
                if (std::string broken = readPiece(); !broken.empty()) return failure(broken);
                if (call->bytes == 0) {  // the body's end, before the value's
                    if (endsShort(received))
                        return failure("the body ended before its Content-Length");
                    if (ourGzip && !reader.gunzip.ended) return failure("broken gzip body");
                    break;
                }
                received += call->bytes;
                reader.take(call->buffer.data(), call->bytes);
            }
            if (reader.broken()) return failure("broken gzip body");
            if (reader.scan.state == FirstValueState::failed) return failure(noFirstValue);
            // A body that has all come with its value is read to its end, which WinHTTP
            // reports at once; its connection then stays open for the upload.
            if (!chunked && !length.empty() &&
                std::wcstoull(length.c_str(), nullptr, 10) == received && call->bytes > 0)
                readPiece();
            reply.body = std::move(reader.body);
            return reply;
        }

        // Read to the end, however long; what came before a break is used.
        ErrorTextReader reader;
        reader.gzip = ourGzip;
        while (readPiece().empty() && call->bytes > 0) reader.take(call->buffer.data(), call->bytes);
        reply.body = std::move(reader.kept.text);
        return reply;
    }
}

// What the caller and a request thread share. The thread holds it as long as it runs, which
// may be long after the caller has given up on it.
struct Job {
    Watch watch;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HttpsReply reply;

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
        if (done) CloseHandle(done);
    }
};

}  // namespace

HttpsReply performRequest(std::string_view firstURL, std::optional<std::string_view> postBody,
                          BodyWanted bodyWanted, std::optional<milliseconds> overallLimit) {
    std::optional<std::string> body;
    if (postBody) body = std::string(*postBody);
    if (!overallLimit) return performSteps(std::string(firstURL), body, bodyWanted, {});

    // The overall limit holds whatever a single WinHTTP call does: the steps run on a thread
    // of their own, and when the limit strikes first they are left to end by themselves.
    const Clock::time_point deadline = Clock::now() + *overallLimit;
    auto job = std::make_shared<Job>();
    if (!job->done) return failure(systemMessage(GetLastError()));
    try {
        std::thread([job, url = std::string(firstURL), body, bodyWanted, deadline] {
            HttpsReply reply = performSteps(url, body, bodyWanted, {deadline, &job->watch});
            job->reply = std::move(reply);
            SetEvent(job->done);
        }).detach();
    } catch (const std::system_error&) {
        return failure("cannot start the request's thread");
    }
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    if (WaitForSingleObject(job->done, wait) == WAIT_OBJECT_0) return std::move(job->reply);
    abandon(job->watch);
    return failure(timedOut);
}

void closeHttpsClient() {
    const std::lock_guard<std::mutex> guard(sessionsLock);
    sessions.clear();
}

}  // namespace netcheck
