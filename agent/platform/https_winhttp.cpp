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

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/https.h"
#include "platform/https_rules.h"
#include "platform/windows_target.h"
#include "platform/winhttp_body.h"
#include "platform/winhttp_session.h"
#include "platform/winhttp_steps.h"
#include "text/proxy.h"
#include "text/url.h"
#include "text/utf16.h"

namespace netcheck {
namespace {

using std::chrono::milliseconds;

// WinHTTP speaks to HTTP proxies only; "http" also stands for a setting without a scheme.
constexpr std::string_view proxySchemes[] = {"http"};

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
        while (readPiece().empty() && call->bytes > 0)
            reader.take(call->buffer.data(), call->bytes);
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
    closeSessions();
}

}  // namespace netcheck
