// HTTPS through libcurl built on OpenSSL.
//
// Redirects are followed here rather than by libcurl, so that exactly 301, 302, 303, 307
// and 308 are followed, each with its own method rule, and the ten-request limit and the
// reading of Location are ours. The separate limits for connecting and for the TLS handshake
// are kept by a watchdog in the progress callback, since libcurl's connect timeout covers
// both together. A proxy's answer to CONNECT is kept from the header callback, which would
// otherwise take the proxy's "200 Connection established" for the service's answer.
//
// Each request goes out once. When a reused connection dies before any byte of the answer,
// libcurl would send the same request again on a new one, and the service may already hold
// it: the pre-request callback refuses a second send, and the POST's body comes through a read
// callback that cannot be rewound, so it can never be written twice. The run then fails as it
// does when a new connection closes unanswered.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "build_config.h"
#include "platform/https.h"
#include "platform/https_rules.h"
#include "text/json_scan.h"
#include "text/proxy.h"
#include "text/url.h"

namespace netcheck {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A redirect's body is drained up to this much so its connection can be reused; beyond it the
// connection is dropped instead.
constexpr std::size_t redirectBodyLimit = 64 * 1024;

// A reused connection closed before any byte of the answer, and the request was not sent
// again: libcurl's own words for a new connection that closes so (it says "seek callback
// returned error 2" or "operation aborted by pre-request callback", which is what we did, not
// what happened).
constexpr const char* closedUnanswered = "Empty reply from server";

// The proxies libcurl speaks; "http" also stands for a setting without a scheme.
constexpr std::string_view proxySchemes[] = {"http",    "https",  "socks4",
                                             "socks4a", "socks5", "socks5h"};

// One request as libcurl's callbacks see it.
struct Transfer {
    CURL* handle = nullptr;
    BodyWanted bodyWanted = BodyWanted::onlyOn200;
    long status = 0;
    std::string location;
    bool headersDone = false;  // the headers of the final (not interim) answer are complete
    bool isRedirect = false;   // this answer is one we follow
    bool keepBody = false;
    bool cutShort = false;  // we ended the transfer on purpose; not an error
    std::size_t discarded = 0;
    std::string body;         // the GET's first value
    KeptText errorText;       // the POST's error answer
    std::string_view upload;  // the POST's body, handed out by onUpload
    std::size_t uploaded = 0;
    int sends = 0;  // how often libcurl has been about to send this request
    bool resendRefused = false;
    FirstValueScan firstValue;  // where the GET's body has its end

    ConnectPhase phase = ConnectPhase::connecting;
    Clock::time_point phaseStart = Clock::now();
    const char* limitHit = nullptr;  // set when the watchdog ended the transfer
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((text[i] | 0x20) != prefix[i]) return false;
    return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);

    if (line.starts_with("HTTP/")) {  // a new answer begins
        const std::size_t space = line.find(' ');
        t.status = space == std::string_view::npos ? 0 : std::strtol(data + space + 1, nullptr, 10);
        t.location.clear();
        return n;
    }
    if (startsWithNoCase(line, "location:")) {
        const std::size_t begin = line.find_first_not_of(" \t", 9);
        const std::size_t end = line.find_last_not_of(" \t\r\n");
        t.location = begin > end ? "" : line.substr(begin, end - begin + 1);
        return n;
    }
    if (line != "\r\n" && line != "\n") return n;

    // The headers of one answer are complete.
    if (t.status >= 100 && t.status < 200) return n;  // interim answer; the real one follows
    t.headersDone = true;
    t.isRedirect = isFollowedRedirect(t.status) && !t.location.empty();
    t.keepBody = !t.isRedirect && bodyIsRead(t.bodyWanted, t.status);
    if (!t.isRedirect && !t.keepBody) {
        t.cutShort = true;
        return 0;  // ends the transfer before any of the body is read
    }
    return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.keepBody && readsFirstValueOnly(t.bodyWanted)) {
        // Only the bytes up to the first value's end are kept. A piece that ends the value is
        // taken whole, so that a body ending with it completes as usual (and its connection
        // stays open for the upload); whatever would come after it ends the transfer, here or
        // at the progress callback that follows every read.
        if (t.firstValue.state != FirstValueState::needMore) {
            t.cutShort = true;
            return 0;
        }
        const std::size_t before = t.firstValue.seen;
        scanFirstValue(t.firstValue, {data, n});
        const std::size_t upTo =
            t.firstValue.state == FirstValueState::complete ? t.firstValue.end : t.firstValue.seen;
        t.body.append(data, upTo - before);
        if (t.firstValue.state != FirstValueState::failed) return n;
        t.cutShort = true;
        return 0;
    }
    if (t.keepBody) {
        t.errorText.take({data, n});
    } else if ((t.discarded += n) > redirectBodyLimit) {
        t.cutShort = true;
        return 0;
    }
    return n;
}

// Called once TCP is connected (through any proxy) and the TLS handshake is about to start.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    // OpenSSL's default store, which SSL_CERT_FILE and SSL_CERT_DIR redirect.
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslContext));
    t.phase = ConnectPhase::handshaking;
    t.phaseStart = Clock::now();
    return CURLE_OK;
}

// Called when a connection is ready (new or reused), just before the request goes out; a
// second call means libcurl is about to send the request again.
int onConnected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.phase = ConnectPhase::connected;
    if (t.sends++ == 0) return CURL_PREREQFUNC_OK;
    t.resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
}

std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, t.upload.size() - t.uploaded);
    std::memcpy(buffer, t.upload.data() + t.uploaded, n);
    t.uploaded += n;
    return n;
}

// libcurl rewinds the body only to send it again.
int onUploadSeek(void* user, curl_off_t, int) {
    static_cast<Transfer*>(user)->resendRefused = true;
    return CURL_SEEKFUNC_CANTSEEK;
}

// Whether all of an announced body has arrived: then the transfer ends by itself, and its
// connection stays open for the next request.
bool bodyComplete(CURL* h) {
    curl_off_t length = -1, received = 0;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
    return length >= 0 && received >= length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.firstValue.state == FirstValueState::complete && !bodyComplete(t.handle)) {
        t.cutShort = true;
        return 1;  // the value has ended; nothing after it is waited for
    }
    t.limitHit = connectLimitStruck(t.phase, Clock::now() - t.phaseStart);
    return t.limitHit ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Client {
    std::unique_ptr<CURL, CurlDeleter> handle;
    bool globalInit = false;
};

Client client;

CURL* sharedHandle() {
    if (!client.globalInit) {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        client.globalInit = true;
    }
    if (!client.handle) client.handle.reset(curl_easy_init());
    return client.handle.get();
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The options every request carries. The handle is reset first, which keeps its
// connections for reuse but forgets the previous request's options.
void setCommonOptions(CURL* h, Transfer& t, const std::optional<ProxySetting>& proxy,
                      char* errorBuffer) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.data());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);

    // The proxy is chosen by us for each request; an empty proxy and an empty bypass list keep
    // libcurl from reading the environment by rules of its own. Its credentials go apart from
    // its address, so no error text of libcurl's can repeat them.
    const std::string address = proxy ? proxy->scheme + "://" + proxy->hostAndPort() : "";
    curl_easy_setopt(h, CURLOPT_PROXY, address.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (proxy && proxy->hasCredentials) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An https proxy is verified like the service.
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);

    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(milliseconds(connectLimit + handshakeLimit).count()));
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
}

}  // namespace

// A GET without postBody, else a POST of it; redirects may turn a POST into a GET.
HttpsReply performRequest(std::string_view firstURL, std::optional<std::string_view> postBody,
                          BodyWanted bodyWanted, std::optional<milliseconds> overallLimit) {
    HttpsReply reply;
    CURL* h = sharedHandle();
    if (!h) {
        reply.error = "HTTPS client unavailable";
        return reply;
    }

    const ProxyEnvironment proxies = proxyEnvironment();

    const std::unique_ptr<curl_slist, SlistDeleter> jsonHeaders(
        curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "Expect:"));
    const auto deadline = Clock::now() + overallLimit.value_or(milliseconds(0));

    std::string url(firstURL);
    for (int request = 1;; ++request) {
        Transfer t;
        t.handle = h;
        t.bodyWanted = bodyWanted;
        char errorBuffer[CURL_ERROR_SIZE] = "";
        const auto parts = splitUrl(url);
        const ProxyChoice proxy =
            chooseProxy(parts ? parts->host : "", parts ? parts->port : 0, proxies, proxySchemes);
        if (!proxy.error.empty()) {
            reply.error = proxy.error;
            return reply;
        }
        setCommonOptions(h, t, proxy.proxy, errorBuffer);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        if (postBody) {
            t.upload = *postBody;
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(postBody->size()));
            curl_easy_setopt(h, CURLOPT_READFUNCTION, onUpload);
            curl_easy_setopt(h, CURLOPT_READDATA, &t);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onUploadSeek);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, jsonHeaders.get());
        }
        if (overallLimit) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                reply.error = "request timed out";
                return reply;
            }
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }

        const CURLcode result = curl_easy_perform(h);
        if (t.limitHit && t.firstValue.state != FirstValueState::complete) {
            reply.error = t.limitHit;
            return reply;
        }
        // Once an answer's headers are complete, a body that breaks off still leaves a redirect
        // to follow, or an error text to show as far as it came.
        // A first value that has ended is the whole answer, whatever broke after it.
        const bool answered =
            t.headersDone && (t.isRedirect || (t.keepBody && keepsBodyCutShort(bodyWanted)) ||
                              t.firstValue.state == FirstValueState::complete);
        const bool stoppedByUs =
            t.cutShort && (result == CURLE_WRITE_ERROR || result == CURLE_ABORTED_BY_CALLBACK);
        if (t.resendRefused && !t.headersDone) {
            reply.error = closedUnanswered;
            return reply;
        }
        if (result != CURLE_OK && !stoppedByUs && !answered) {
            reply.error = *errorBuffer ? errorBuffer : curl_easy_strerror(result);
            return reply;
        }
        if (t.firstValue.state == FirstValueState::failed) {
            reply.error = noFirstValue;
            return reply;
        }
        if (!t.isRedirect) {
            reply.received = true;
            reply.status = t.status;
            reply.body =
                readsFirstValueOnly(bodyWanted) ? std::move(t.body) : std::move(t.errorText.text);
            return reply;
        }

        if (request == maxRequests) {
            reply.error = tooManyRedirects;
            return reply;
        }
        url = resolveLocation(url, t.location);
        if (redirectBecomesGet(t.status)) postBody.reset();
    }
}

void closeHttpsClient() {
    client.handle.reset();
    if (client.globalInit) curl_global_cleanup();
    client.globalInit = false;
}

}  // namespace netcheck
