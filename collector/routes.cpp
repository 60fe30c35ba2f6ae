// The endpoints: thin handlers that read, check, and say what the store must do. Here the
// load balancer's checks and the report API; the dashboard's sign-in and views stand apart.
#include "routes.h"

#include <algorithm>
#include <utility>

#include "answers.h"
#include "rules/client_address.h"
#include "sign_in.h"
#include "text/join.h"
#include "text/json_writer.h"

namespace netcheck::collector {

// Turns a request into an Action by its path: health checks, the address query and refusals are
// answered at once, a well-formed report becomes a save, and dashboard paths are handed on. A
// submission is checked for method, then form, then budget, so a malformed one spends nothing of
// its client's share. The store's outcome is worded later by saved() or busy(). What the handlers
// share lives in Endpoints, where the replaceable tables are atomic pointers and the budgets take
// their own locks.
HttpResponse refusal(int status, std::string_view text) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = std::string(text);
    return r;
}

HttpResponse readyAnswer(Readiness& readiness, Readiness::Clock::time_point now) {
    using namespace std::chrono;
    // Tested for being set first, since calling an empty std::function throws. A full queue
    // outweighs a recent read.
    if (readiness.writesFull && readiness.writesFull())
        return refusal(503, "not ready: the write queue is full\n");
    const auto answeredAt = readiness.answeredAt.load();
    // answeredAt holds raw clock ticks, so the limit is converted to the same ticks before
    // comparing. A read exactly 1 s old still counts; one 1.2 s old does not.
    if (answeredAt != 0 && now.time_since_epoch().count() - answeredAt <=
                               duration_cast<Readiness::Clock::duration>(Readiness::limit).count())
        return refusal(200, "ready\n");
    std::string why = "not ready: the database has not answered a read within " +
                      std::to_string(Readiness::limit.count()) + " s";
    {
        // Unlike answeredAt, the text is a plain string, so it is copied under the lock.
        const std::lock_guard<std::mutex> guard(readiness.lock);
        if (!readiness.problem.empty()) why += ": " + readiness.problem;
    }
    HttpResponse r = refusal(503, "");
    r.body = why + "\n";
    return r;
}

HttpResponse saved(const std::string& error) {
    // The store's own error text is not sent; the client gets the fixed wording.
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

// The settings are per minute and the buckets refill per second: 30 submissions a minute become
// 0.5 a second, with 60 allowed at once. Only a reference to the settings is kept, so they must
// outlive this object.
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
    // Matched on the address itself, before shareKey, and no bucket is made or spent.
    if (inNetworks(client, endpoints.unlimited)) return std::nullopt;
    const std::string key = shareKey(client);
    // One time serves all the calls below, so the spends and the waits judge the same moment.
    const auto now = BudgetClock::now();
    const auto size = static_cast<double>(bytes);
    if (endpoints.submissions.spend(key, 1, now)) {
        if (endpoints.submissionBytes.spend(key, size, now)) return std::nullopt;
        // A negative amount gives the submission back: 5 tokens went to 4 and return to 5, so a
        // refusal for size costs no count.
        endpoints.submissions.spend(key, -1, now);  // not sent after all
    }
    ++endpoints.refusedSubmissions;
    // Both budgets must have room, so the longer wait counts: 3 s and 12 s give 12. The floor of 1
    // s keeps Retry-After from saying 0, which wait() can return because it caps the amount at the
    // burst.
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
        // A cached "ready" would hide a later failure from the load balancer.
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
        // A copy, because the request is const and the address is moved into the report once the
        // budget check has used it.
        std::string client = request.client;
        if (auto refused = overBudget(client, request.body.size(), endpoints))
            return answerNow(std::move(*refused));
        Action a;
        a.save = StoredReport{*record, canonicalAddress(request.peer), std::move(client),
                              join(carrierLabels((*record)[ReportField::c4Result]), ",")};
        return a;
    }
    // This copy of the pointer keeps the token alive for the whole call, even if a reload replaces
    // it meanwhile.
    const std::shared_ptr<const std::string> token = endpoints.token.load();
    // The dashboard is there with or without the token file: accounts may be added at any time.
    if (request.path == "/dashboard" || request.path.starts_with("/dashboard/"))
        return dashboard(request, endpoints, token ? *token : std::string());
    // A path such as /dashboards ends here too, since the prefix test above includes the slash.
    return answerNow(refusal(404, notFound));
}

}  // namespace netcheck::collector
