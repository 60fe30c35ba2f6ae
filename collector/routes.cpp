// The endpoints: thin handlers that read, check, and say what the store must do.
#include "routes.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

#include "answers.h"
#include "dashboard/pages.h"
#include "logs/log.h"
#include "logs/metrics.h"
#include "roster_routes.h"
#include "rules/client_address.h"
#include "rules/flags.h"
#include "text/join.h"
#include "text/json_writer.h"
#include "text/utf8.h"

namespace netcheck::collector {
namespace {

// The dashboard's cookie holds a session's random identifier, never the token.
constexpr const char* sessionCookie = "netcheck_session";
constexpr std::chrono::hours sessionLifetime{12};
// An answer's body as it is made, sent in pieces of about 64 KiB; `open` turns false once the
// client is gone.
struct Pieces {
    const WritePiece& write;
    std::string piece;
    bool open = true;

    explicit Pieces(const WritePiece& w) : write(w) {}

    void add(std::string_view text) {
        piece += text;
        if (open && piece.size() >= 64 * 1024) open = write(std::exchange(piece, {}));
    }
};

// An answer that a store reader makes and sends as it reads: `make` adds the body and says
// whether the database gave everything; if not, the answer ends without its last chunk, so the
// client cannot take it for complete.
Action streamed(Headers headers, std::function<bool(Store&, Pieces&)> make, bool longRead = false) {
    Streamed s;
    s.headers = std::move(headers);
    s.longRead = longRead;
    s.produce = [make = std::move(make)](Store& store, const WritePiece& write) {
        Pieces out(write);
        const bool whole = make(store, out);
        if (out.open && !out.piece.empty()) out.open = write(std::move(out.piece));
        return out.open && whole;
    };
    Action a;
    a.stream = std::move(s);
    return a;
}

// The schools that pass the query's filters, as the school view's rows or as JSON.
Action schools(const SchoolQuery& q, bool json, int offset,
               std::shared_ptr<const CarrierRanges> ranges) {
    Headers headers = json ? Headers{{"Content-Type", "application/json"},
                                     {"X-Content-Type-Options", "nosniff"},
                                     {"Cache-Control", "no-store"}}
                           : pageHeaders();
    // One page of schools. Without a flag to filter by, only the page's schools are read, and
    // the total comes from the summary; with one, every school's latest report is diagnosed
    // (a pass over the schools, not over their reports) to count those that carry it.
    return streamed(std::move(headers), [=](Store& store, Pieces& out) {
        out.add(json ? "{\"schools\":[" : schoolsPageStart(q));
        const SchoolFilter filter{q.school, false};
        const bool byFlag = q.flag < flagNames.size();
        const long long first = (q.page - 1) * schoolsPerPage;
        long long matched = 0, shown = 0;
        const auto visit = [&](const SchoolRow& row) {
            const Diagnosis d = diagnose(row.latest.report.fields, *ranges);
            const auto& flags = d.flags;
            if (byFlag && std::find(flags.begin(), flags.end(), flagNames[q.flag]) == flags.end())
                return true;
            if (byFlag && matched++ < first) return true;
            if (shown == schoolsPerPage) return out.open;  // past the page: counted only
            if (json && shown > 0) out.add(",");
            out.add(json ? schoolJson(row, d, offset) : schoolsPageRow(row, d, offset));
            ++shown;
            return out.open;
        };
        const bool whole = byFlag ? eachSchool(store, filter, q.oldestFirst, visit)
                                  : eachSchool(store, filter, q.oldestFirst, visit,
                                               static_cast<std::size_t>(first), schoolsPerPage);
        const long long total = byFlag ? matched : countSchools(store, filter);
        if (whole)
            out.add(json ? "],\"page\":" + std::to_string(q.page) +
                               ",\"per_page\":" + std::to_string(schoolsPerPage) +
                               ",\"total\":" + std::to_string(total) + "}"
                         : schoolsPageEnd(q, total));
        return whole;
    });
}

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

std::optional<long long> reportId(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

// What a signed-in request to the dashboard reads.
Action dashboardRead(const HttpRequest& request, Endpoints& endpoints) {
    const Settings& settings = endpoints.settings;
    if (request.method != "GET") return answerNow(refusal(405, wrongMethod));

    const int offset = settings.utcOffset;
    const std::shared_ptr<const CarrierRanges> ranges = endpoints.carrierRanges.load();
    const SchoolFilter school{formValue(request.query, "school"),
                              formValue(request.query, "exact") == "1"};
    // Names are UTF-8 on every database; a filter that is not could match nothing, or on
    // PostgreSQL fail the query half-way.
    if (!validUtf8(school.text)) return answerNow(refusal(400, badRequest));
    const std::shared_ptr<const Roster> roster = endpoints.roster.load();
    if (roster)
        if (auto action = rosterRead(request, roster, ranges, offset)) return std::move(*action);
    if (request.path == "/dashboard") {
        return readThen([school, offset, ranges, roster](Store& store) {
            Overview o;
            o.school = school;
            o.utcOffset = offset;
            o.total = countReports(store);
            o.perCarrier = chartedCarriers(reportsPerCarrier(store), *ranges);
            o.perDay = reportsPerDay(store, offset);
            for (const std::string_view flag : flagNames)
                o.perFlag.push_back({std::string(flag), 0});
            const auto countFlags = [&](const Record& latest) {
                for (const std::string_view flag : diagnose(latest, *ranges).flags)
                    ++o.perFlag[flagIndex(flag)].count;
            };
            // A count cut short would show fewer problems than there are. With a roster, a
            // school counts once, by its latest report under any of its names.
            std::optional<RosterTally> tally;
            if (roster) {
                if (!(tally = tallied(store, *roster))) return refusal(503, readUnavailable);
                for (const RosterEntry& e : tally->schools)
                    if (e.reported()) countFlags(e.latest->latest.report.fields);
                o.roster = &*tally;
            } else if (!eachSchool(store, {}, false, [&](const SchoolRow& row) {
                           countFlags(row.latest.report.fields);
                           return true;
                       })) {
                return refusal(503, readUnavailable);
            }
            o.latest = latestReports(store, school, 50);
            return page(200, overviewPage(o));
        });
    }
    if (request.path == "/dashboard/report") {
        const auto id = reportId(formValue(request.query, "id"));
        if (!id) return answerNow(refusal(404, notFound));
        return readThen([id = *id, offset](Store& store) {
            const auto row = findReport(store, id);
            return row ? page(200, reportPage(*row, offset)) : refusal(404, notFound);
        });
    }
    if (request.path == "/dashboard/export.csv") {
        return streamed(
            {{"Content-Type", "text/csv; charset=utf-8"},
             {"Content-Disposition", "attachment; filename=\"netcheck-reports.csv\""},
             {"Cache-Control", "no-store"}},
            [school, ranges](Store& store, Pieces& out) {
                out.add(csvHeader());
                return eachReport(store, school, [&](const ReportRow& row) {
                    out.add(csvLine(row, diagnose(row.report.fields, *ranges)));
                    return out.open;
                });
            },
            true);
    }
    if (request.path == "/dashboard/schools" || request.path == "/dashboard/api/schools") {
        const auto query = schoolQuery(request.query);
        if (!query) return answerNow(refusal(400, badRequest));
        return schools(*query, request.path == "/dashboard/api/schools", offset, ranges);
    }
    return answerNow(refusal(404, notFound));
}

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
            if (!addSession(store, idHash, tokenHash,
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
            return sessionValid(store, idHash, tokenHash, unixNow());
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

}  // namespace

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

HttpResponse refusal(int status, const char* text) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = text;
    return r;
}

HttpResponse readyAnswer(Readiness& readiness, Readiness::Clock::time_point now) {
    using namespace std::chrono;
    if (readiness.writesFull && readiness.writesFull())
        return refusal(503, "not ready: the write queue is full\n");
    const auto answeredAt = readiness.answeredAt.load();
    if (answeredAt != 0 && now.time_since_epoch().count() - answeredAt <=
                               duration_cast<Readiness::Clock::duration>(Readiness::limit).count())
        return refusal(200, "ready\n");
    std::string why = "not ready: the database has not answered a read within " +
                      std::to_string(Readiness::limit.count()) + " s";
    {
        const std::lock_guard<std::mutex> guard(readiness.lock);
        if (!readiness.problem.empty()) why += ": " + readiness.problem;
    }
    HttpResponse r = refusal(503, "");
    r.body = why + "\n";
    return r;
}

HttpResponse saved(const std::string& error) {
    if (!error.empty()) return refusal(503, storeUnavailable);
    HttpResponse r = refusal(200, "");
    r.body = "OK";
    return r;
}

HttpResponse busy() {
    HttpResponse r = refusal(503, storeUnavailable);
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

std::string clientOf(const HttpRequest& request, const Settings& settings) {
    return clientAddress(request.peer, request.headerValues("X-Forwarded-For"),
                         settings.trustedNetworks);
}

std::string rosterLoaded(const Roster& roster, const std::string& path) {
    std::vector<std::string_view> areas;
    for (const RosterSchool& school : roster.schools)
        if (std::find(areas.begin(), areas.end(), school.area) == areas.end())
            areas.push_back(school.area);
    return std::to_string(roster.schools.size()) + " schools in " + std::to_string(areas.size()) +
           " areas from the roster " + path;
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

Endpoints::Endpoints(const Settings& s)
    : settings(s),
      submissions(s.submissionsPerClient / 60.0, 2.0 * s.submissionsPerClient),
      submissionBytes(static_cast<double>(s.submissionBytesPerClient) / 60.0,
                      2.0 * static_cast<double>(s.submissionBytesPerClient)) {
    for (const std::string& range : s.unlimitedClients)
        if (const auto n = parseNetwork(range)) unlimited.push_back(*n);
}

namespace {

// Whether the client may send one more report of this size now; else the 429 to answer.
std::optional<HttpResponse> overBudget(const std::string& client, std::size_t bytes,
                                       Endpoints& endpoints) {
    if (inNetworks(client, endpoints.unlimited)) return std::nullopt;
    const std::string key = shareKey(client);
    const auto now = BudgetClock::now();
    const auto size = static_cast<double>(bytes);
    if (endpoints.submissions.spend(key, 1, now)) {
        if (endpoints.submissionBytes.spend(key, size, now)) return std::nullopt;
        endpoints.submissions.spend(key, -1, now);  // not sent after all
    }
    ++endpoints.refusedSubmissions;
    const auto wait =
        std::max({endpoints.submissions.wait(key, 1, now),
                  endpoints.submissionBytes.wait(key, size, now), std::chrono::seconds(1)});
    HttpResponse r = refusal(429, tooManyReports);
    r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return r;
}

}  // namespace

Action route(const HttpRequest& request, Endpoints& endpoints) {
    // A load balancer's checks: neither needs the token, and neither is logged unless it fails.
    if (request.path == "/healthz" || request.path == "/readyz") {
        if (request.method != "GET") return answerNow(refusal(405, wrongMethod));
        HttpResponse r = request.path == "/healthz"
                             ? refusal(200, "ok\n")
                             : readyAnswer(endpoints.readiness, Readiness::Clock::now());
        r.headers.emplace_back("Cache-Control", "no-store");
        r.quiet = true;
        return answerNow(std::move(r));
    }
    if (request.path == "/api/ip") {
        if (request.method != "GET") return answerNow(refusal(405, wrongMethod));
        HttpResponse r;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = "{\"ip\":";
        appendJsonString(r.body, request.client);
        r.body += '}';
        return answerNow(std::move(r));
    }
    if (request.path == "/api/client_submit") {
        if (request.method != "POST") return answerNow(refusal(405, wrongMethod));
        const auto record = readRecord(request.body);
        if (!record) return answerNow(refusal(400, notAReport));
        std::string client = request.client;
        if (auto refused = overBudget(client, request.body.size(), endpoints))
            return answerNow(std::move(*refused));
        Action a;
        a.save = StoredReport{*record, canonicalAddress(request.peer), std::move(client),
                              join(carrierLabels((*record)[ReportField::c4Result]), ",")};
        return a;
    }
    const std::shared_ptr<const std::string> token = endpoints.token.load();
    if (token && !token->empty() &&
        (request.path == "/dashboard" || request.path.starts_with("/dashboard/")))
        return dashboard(request, endpoints, *token);
    return answerNow(refusal(404, notFound));
}

}  // namespace netcheck::collector
