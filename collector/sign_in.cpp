// The dashboard's sign-in: an account's name and password, or the token file's token, in the
// sign-in form or as a bearer (an account's API token too); the session its cookie names; the
// failures counted per client; and who reads.
#include "sign_in.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

#include "answers.h"
#include "audit_routes.h"
#include "dashboard/pages.h"
#include "dashboard_routes.h"
#include "logs/log.h"
#include "logs/metrics.h"
#include "rules/client_address.h"
#include "rules/secrets.h"

namespace netcheck::collector {
namespace {

// The dashboard's cookie holds a session's random identifier, never a password or token.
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
bool signInFailed(const std::string& clientAddress, Endpoints& endpoints) {
    const std::string client = shareKey(clientAddress);
    const auto now = SignInLimiter::Clock::now();
    ++metrics().signInFailures;
    if (endpoints.signIns.failed(client, now)) {
        ++metrics().signInBlocks;
        logError("sign-ins from " + client + " refused for a minute after " +
                 std::to_string(SignInLimiter::limit) + " failures");
    }
    return endpoints.signIns.blocked(client, now) || !endpoints.signIns.withinGlobalBudget(now);
}

bool clientBlocked(const std::string& clientAddress, Endpoints& endpoints) {
    return endpoints.signIns.blocked(shareKey(clientAddress), SignInLimiter::Clock::now());
}

// Whether a password sign-in is refused before its hash is worked out: the client is refused
// for its own failures, or it failed lately while the budget for all clients is spent (so a
// flood from many addresses guesses no faster; one that has not failed still signs in).
bool refusedUnchecked(const std::string& clientAddress, Endpoints& endpoints) {
    const auto now = SignInLimiter::Clock::now();
    const std::string client = shareKey(clientAddress);
    return endpoints.signIns.blocked(client, now) ||
           (endpoints.signIns.globalBudgetSpent(now) &&
            endpoints.signIns.failedRecently(client, now));
}

HttpResponse tooManyFailures() {
    HttpResponse r = page(429, loginPage(false, tooManyAttempts));
    r.headers.emplace_back("Retry-After", "60");
    return r;
}

// Every hashing slot is taken: try again in a second, rather than wait in a queue.
HttpResponse hashingBusy() {
    HttpResponse r = refusal(503, signInBusy);
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

// A new session for `account` ("" for the token file's token), holding `tokenHash` (the token's
// digest, or the account's password hash), and the answer that sets its cookie; 503 when no
// randomness or no database.
HttpResponse startSession(Store& store, const Settings& settings, const std::string& tokenHash,
                          const std::string& account) {
    const std::string id = randomHex(32);
    const long long now = unixNow();
    if (id.empty() || !addSession(store, hexDigest(id), tokenHash, account,
                                  now + std::chrono::seconds(sessionLifetime).count(), now))
        return refusal(503, readUnavailable);
    return redirect("/dashboard",
                    std::string(sessionCookie) + "=" + id + cookieFlags(settings) + "; Max-Age=" +
                        std::to_string(std::chrono::seconds(sessionLifetime).count()));
}

// A sign-in with a name and a password, on a store reader: the hash worked out in one of the
// few slots, and a name that is not an enabled account's taking as long as one that is.
HttpResponse signInByPassword(Store& store, Endpoints& endpoints, const std::string& name,
                              const std::string& password, const std::string& client) {
    bool failed = false;
    const auto account = findAccount(store, name, failed);
    if (failed) return refusal(503, readUnavailable);
    const bool usable = account && !account->disabled;
    bool matches = false;
    {
        const HashSlots::Held slot(endpoints.hashSlots);
        if (!slot) return hashingBusy();
        matches = passwordMatches(usable ? account->passwordHash : "", password);
    }
    if (!matches) {
        // Failures past the client's limit or the budget for all are not written: they are
        // what a flood is made of. A name that is no account's is not kept (it may be a
        // password typed in the wrong field).
        if (!signInFailed(client, endpoints)) {
            audit(store, account ? name : "", "sign-in refused", account ? "" : unknownName,
                  client);
            return page(401, loginPage(true));
        }
        return tooManyFailures();
    }
    // The session holds the hash the password was checked against: if the password changed
    // meanwhile, it never counts.
    HttpResponse r = startSession(store, endpoints.settings, account->passwordHash, name);
    if (r.status == 303) {
        noteSignIn(store, name, unixNow());
        audit(store, name, "sign-in", roleName(account->role), client);
    }
    return r;
}

// What a signed-in viewer reads: the page under a line that says who they are, and each export
// written to the audit log as it begins.
Action reading(const HttpRequest& request, Endpoints& endpoints, Account viewer) {
    const auto who = std::make_shared<const Account>(std::move(viewer));
    Action a = dashboardRead(request, endpoints, who);
    const bool exported = request.path.ends_with(".csv");
    const std::string asked =
        request.query.empty() ? request.path : request.path + "?" + request.query;
    if (a.read)
        a.read = [read = std::move(a.read), who, exported, asked,
                  client = request.client](Store& store) {
            if (exported) audit(store, auditName(*who), "export", asked, client);
            return withViewer(read(store), *who);
        };
    if (a.stream) {
        withViewer(*a.stream, who);
        if (exported)
            a.stream->produce = [produce = std::move(a.stream->produce), who, asked,
                                 client = request.client](Store& store, const WritePiece& write) {
                audit(store, auditName(*who), "export", asked, client);
                return produce(store, write);
            };
    }
    return a;
}

}  // namespace

Action dashboard(const HttpRequest& request, Endpoints& endpoints, const std::string& token) {
    const Settings& settings = endpoints.settings;
    const std::string tokenHash = token.empty() ? "" : hexDigest(token);
    const std::string clearCookie =
        std::string(sessionCookie) + "=" + cookieFlags(settings) + "; Max-Age=0";
    const std::string client = request.client;

    if (request.path == "/dashboard/login") {
        if (request.method != "POST") return answerNow(refusal(405, wrongMethod));
        if (!sameOrigin(request, settings)) return answerNow(refusal(403, foreignForm));
        const std::string name = formValue(request.body, "name");
        if (!name.empty()) {
            // A client already refused gets no hash worked out for it. Only its own failures
            // refuse it: a colleague signing in from elsewhere is never kept out by them.
            if (refusedUnchecked(client, endpoints)) return answerNow(tooManyFailures());
            return readThen([&endpoints, name, password = formValue(request.body, "password"),
                             client](Store& store) {
                return signInByPassword(store, endpoints, name, password, client);
            });
        }
        // The right token is always taken, however many failures came before it from the
        // same place: a shared exit or a stale page is no reason to lock the operator out.
        if (!tokenMatches(formValue(request.body, "token"), token)) {
            if (signInFailed(client, endpoints)) return answerNow(tooManyFailures());
            return readThen([client](Store& store) {
                audit(store, tokenSignIn, "sign-in refused", "", client);
                return page(401, loginPage(true));
            });
        }
        return readThen([&settings, tokenHash, client](Store& store) {
            HttpResponse r = startSession(store, settings, tokenHash, "");
            if (r.status == 303) audit(store, tokenSignIn, "sign-in", "", client);
            return r;
        });
    }
    if (request.path == "/dashboard/logout") {
        if (request.method != "POST") return answerNow(refusal(405, wrongMethod));
        if (!sameOrigin(request, settings)) return answerNow(refusal(403, foreignForm));
        const std::string id = sessionOf(request);
        if (id.empty()) return answerNow(redirect("/dashboard", clearCookie));
        return readThen([idHash = hexDigest(id), tokenHash, clearCookie, client](Store& store) {
            if (const auto who = sessionAccount(store, idHash, tokenHash, unixNow()))
                audit(store, auditName(*who), "sign-out", "", client);
            removeSession(store, idHash);
            return redirect("/dashboard", clearCookie);
        });
    }

    // Who reads: the token file's token, known at once; an account's API token or a session,
    // looked up on a store reader, which then works out what they may read.
    const std::string bearer = bearerToken(request), session = sessionOf(request);
    const bool api = request.path.starts_with("/dashboard/api/");
    HttpResponse refused = api ? refusal(401, tokenNeeded) : page(401, loginPage(false));
    if (api) refused.headers.emplace_back("WWW-Authenticate", "Bearer");
    if (!bearer.empty() && tokenMatches(bearer, token))
        return reading(request, endpoints, Account{});
    if (bearer.empty() && session.empty()) return answerNow(refused);
    if (!bearer.empty() && clientBlocked(client, endpoints)) return answerNow(tooManyFailures());
    // A session that has ended (expired, signed out, its account disabled, or made with an
    // earlier token) is a stale cookie, not a guess: it is cleared, and not counted.
    if (bearer.empty()) refused.headers.emplace_back("Set-Cookie", clearCookie);
    Action a;
    a.then = [request, &endpoints, bearerDigest = bearer.empty() ? "" : hexDigest(bearer),
              idHash = hexDigest(session), tokenHash, refused, client](Store& store) {
        auto who = bearerDigest.empty() ? sessionAccount(store, idHash, tokenHash, unixNow())
                                        : accountByToken(store, bearerDigest);
        if (!who) {
            if (!bearerDigest.empty()) signInFailed(client, endpoints);
            return answerNow(refused);
        }
        return reading(request, endpoints, std::move(*who));
    };
    return a;
}

bool SignInLimiter::blocked(const std::string& peer, Clock::time_point now) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto it = peers_.find(peer);
    return it != peers_.end() && now < it->second.blockedUntil;
}

bool SignInLimiter::failedRecently(const std::string& peer, Clock::time_point now) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto it = peers_.find(peer);
    return it != peers_.end() && !it->second.failures.empty() &&
           it->second.failures.back() + window > now;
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
