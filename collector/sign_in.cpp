// The dashboard's sign-in: the token presented as a bearer or in the sign-in form, the session
// its cookie names, the failures counted per client, and who may read.
#include "sign_in.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

#include "answers.h"
#include "dashboard/pages.h"
#include "dashboard_routes.h"
#include "logs/log.h"
#include "logs/metrics.h"
#include "rules/client_address.h"

namespace netcheck::collector {
namespace {

// The dashboard's cookie holds a session's random identifier, never the token.
constexpr const char* sessionCookie = "netcheck_session";
constexpr std::chrono::hours sessionLifetime{12};

HttpResponse redirect(std::string location, std::string cookie = {}) {
    HttpResponse r;
    r.status = 303;
    r.headers = {{"Location", std::move(location)}, {"Cache-Control", "no-store"}};
    if (!cookie.empty()) r.headers.emplace_back("Set-Cookie", std::move(cookie));
    return r;
}

// The bearer token a request presents, never one in the query string, which ends up in logs
// and browser histories.
std::string bearerToken(const HttpRequest& request) {
    const std::string authorization = request.header("Authorization");
    return authorization.starts_with("Bearer ") ? authorization.substr(7) : std::string();
}

// The dashboard's session cookie; "" when there is none.
std::string sessionOf(const HttpRequest& request) {
    const std::string prefix = std::string(sessionCookie) + "=";
    for (const std::string& cookies : request.headerValues("Cookie"))
        for (std::size_t start = 0; start < cookies.size();) {
            std::size_t end = std::min(cookies.find(';', start), cookies.size());
            std::string_view cookie(cookies.data() + start, end - start);
            while (!cookie.empty() && cookie.front() == ' ') cookie.remove_prefix(1);
            if (cookie.starts_with(prefix)) return std::string(cookie.substr(prefix.size()));
            start = end + 1;
        }
    return {};
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    return out;
}

std::string hexDigest(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex(digest, sizeof digest);
}

// A new session's identifier: 32 random bytes as hex; "" when no randomness could be had.
std::string newSessionId() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return hex(bytes, sizeof bytes);
}

long long unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A form posted from a page of another site is refused: a browser names the page's origin,
// whose host must be the one the request is for (behind a trusted proxy, the host it says it
// forwards for, if it says so). A client that names none is no browser.
bool sameOrigin(const HttpRequest& request, const Settings& settings) {
    const std::string origin = request.header("Origin");
    if (origin.empty()) return true;
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    const std::string host = origin.substr(scheme + 3);
    if (host == request.header("Host")) return true;
    return inNetworks(request.peer, settings.trustedNetworks) &&
           host == request.header("X-Forwarded-Host");
}

std::string cookieFlags(const Settings& settings) {
    return std::string("; Path=/dashboard; HttpOnly; SameSite=Strict") +
           (settings.plainHttp ? "" : "; Secure");
}

// A failed sign-in, counted per client (behind a trusted proxy, the address it forwards for;
// IPv6 by its /64) and against the budget for all; true when the client is now refused.
bool signInFailed(const HttpRequest& request, Endpoints& endpoints) {
    const std::string client = shareKey(request.client);
    const auto now = SignInLimiter::Clock::now();
    ++metrics().signInFailures;
    if (endpoints.signIns.failed(client, now)) {
        ++metrics().signInBlocks;
        logError("sign-ins from " + client + " refused for a minute after " +
                 std::to_string(SignInLimiter::limit) + " failures");
    }
    return endpoints.signIns.blocked(client, now) || !endpoints.signIns.withinGlobalBudget(now);
}

HttpResponse tooManyFailures() {
    HttpResponse r = page(429, loginPage(false, tooManyAttempts));
    r.headers.emplace_back("Retry-After", "60");
    return r;
}

}  // namespace

Action dashboard(const HttpRequest& request, Endpoints& endpoints, const std::string& token) {
    const Settings& settings = endpoints.settings;
    const std::string tokenHash = hexDigest(token);
    const std::string clearCookie =
        std::string(sessionCookie) + "=" + cookieFlags(settings) + "; Max-Age=0";

    if (request.path == "/dashboard/login") {
        if (request.method != "POST") return answerNow(refusal(405, wrongMethod));
        if (!sameOrigin(request, settings)) return answerNow(refusal(403, foreignForm));
        // The right token is always taken, however many failures came before it from the
        // same place: a shared exit or a stale page is no reason to lock the operator out.
        if (!tokenMatches(formValue(request.body, "token"), token))
            return answerNow(signInFailed(request, endpoints) ? tooManyFailures()
                                                              : page(401, loginPage(true)));
        const std::string id = newSessionId();
        if (id.empty()) return answerNow(refusal(503, readUnavailable));
        const std::string cookie =
            std::string(sessionCookie) + "=" + id + cookieFlags(settings) +
            "; Max-Age=" + std::to_string(std::chrono::seconds(sessionLifetime).count());
        return readThen([idHash = hexDigest(id), tokenHash, cookie](Store& store) {
            const long long now = unixNow();
            if (!addSession(store, idHash, tokenHash, "",
                            now + std::chrono::seconds(sessionLifetime).count(), now))
                return refusal(503, readUnavailable);
            return redirect("/dashboard", cookie);
        });
    }
    if (request.path == "/dashboard/logout") {
        if (request.method != "POST") return answerNow(refusal(405, wrongMethod));
        if (!sameOrigin(request, settings)) return answerNow(refusal(403, foreignForm));
        const std::string id = sessionOf(request);
        if (id.empty()) return answerNow(redirect("/dashboard", clearCookie));
        return readThen([idHash = hexDigest(id), clearCookie](Store& store) {
            removeSession(store, idHash);
            return redirect("/dashboard", clearCookie);
        });
    }

    // Who may read: the token itself as a bearer, or a session made with the current token.
    const auto refused = [&](bool clear) {
        HttpResponse r = request.path.starts_with("/dashboard/api/") ? refusal(401, tokenNeeded)
                                                                     : page(401, loginPage(false));
        if (request.path.starts_with("/dashboard/api/"))
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
        if (clear) r.headers.emplace_back("Set-Cookie", clearCookie);
        return r;
    };
    std::function<bool(Store&)> authorize;
    const std::string bearer = bearerToken(request), session = sessionOf(request);
    if (!bearer.empty()) {
        if (!tokenMatches(bearer, token))
            return answerNow(signInFailed(request, endpoints) ? tooManyFailures() : refused(false));
    } else if (!session.empty()) {
        // A session that has ended (expired, signed out, or made with an earlier token) is a
        // stale cookie, not a guess: it is cleared, and not counted.
        authorize = [idHash = hexDigest(session), tokenHash](Store& store) {
            return sessionAccount(store, idHash, tokenHash, unixNow()).has_value();
        };
    } else {
        return answerNow(refused(false));
    }
    const auto guarded = [&](Action a) {
        if (authorize && (a.read || a.stream)) {
            a.authorize = authorize;
            a.unauthorized = refused(true);
        }
        return a;
    };
    return guarded(dashboardRead(request, endpoints));
}

bool SignInLimiter::blocked(const std::string& peer, Clock::time_point now) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto it = peers_.find(peer);
    return it != peers_.end() && now < it->second.blockedUntil;
}

bool SignInLimiter::failed(const std::string& peer, Clock::time_point now) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (peers_.size() >= pruneAt_) {  // forget the quiet ones, now and then
        std::erase_if(peers_, [&](const auto& p) {
            return p.second.blockedUntil <= now &&
                   (p.second.failures.empty() || p.second.failures.back() + window <= now);
        });
        pruneAt_ = std::max<std::size_t>(pruneAt_, 2 * peers_.size());
    }
    Record& r = peers_[peer];
    std::erase_if(r.failures, [&](Clock::time_point t) { return t + window <= now; });
    r.failures.push_back(now);
    if (static_cast<int>(r.failures.size()) < limit || now < r.blockedUntil) return false;
    r.blockedUntil = now + window;
    r.failures.clear();
    return true;
}

std::optional<std::string> readTokenFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string token = text.str();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    if (!in) {
        error = "cannot read a token from " + path;
        return std::nullopt;
    }
    if (token.size() < 32) {
        error = "the token in " + path + " has fewer than 32 characters";
        return std::nullopt;
    }
    return token;
}

bool tokenMatches(std::string_view presented, std::string_view token) {
    if (token.empty()) return false;
    unsigned char difference = presented.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i)
        difference |=
            static_cast<unsigned char>(token[i] ^ (i < presented.size() ? presented[i] : 0));
    return difference == 0;
}

}  // namespace netcheck::collector
