// The collector edge's own rules: targets, forms, sign-in limits, clients' shares and budgets,
// the bounded store queue.
#include <gtest/gtest.h>

#include "logs/metrics.h"
#include "routes.h"
#include "rules/budgets.h"
#include "rules/client_address.h"
#include "server/http.h"
#include "store/store_pool.h"

namespace netcheck::collector {
namespace {

TEST(SplitTarget, OriginAndAbsoluteForms) {
    // An absolute target loses its scheme, in either case, and its host and port; if no path is
    // left, it becomes "/". The split is at the first question mark, so a later one stays in the
    // query.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/api/ip", "/api/ip", ""},
        {"/dashboard?school=a&x=1", "/dashboard", "school=a&x=1"},
        {"http://collector.example/api/ip", "/api/ip", ""},
        {"HTTPS://collector.example:443/api/ip?x", "/api/ip", "x"},
        {"https://collector.example", "/", ""},
        {"https://collector.example?x", "/", "x"},
        {"/a?b?c", "/a", "b?c"},
    };
    for (const auto& [target, path, query] : cases)
        EXPECT_EQ(splitTarget(target), std::make_pair(std::string(path), std::string(query)))
            << target;
}

TEST(ResponseHead, FieldsLengthAndClose) {
    HttpResponse r;
    r.status = 303;
    // The line break inside the cookie must not start a header of its own. CR and LF each become a
    // space, which is why two spaces stand before X-Injected in the expected text.
    r.headers = {{"Location", "/dashboard"}, {"Set-Cookie", "a=1\r\nX-Injected: 1"}};
    EXPECT_EQ(responseHead(r, 12, true, "max-age=1"),
              "HTTP/1.1 303 See Other\r\nLocation: /dashboard\r\n"
              "Set-Cookie: a=1  X-Injected: 1\r\nStrict-Transport-Security: max-age=1\r\n"
              "Content-Length: 12\r\n\r\n");
    // Starts from an empty response, so the headers above do not carry over. Passing false adds
    // Connection: close, and a null last argument leaves out the transport security field.
    r = HttpResponse{};
    r.status = 503;
    EXPECT_EQ(responseHead(r, 0, false, nullptr),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(FormValue, DecodesPercentAndPlus) {
    // Fields are split before they are decoded, and a plus sign is turned into a space before %2B
    // can become a plus: "a%2Bb+c" gives "a+b c".
    EXPECT_EQ(formValue("token=a%2Bb+c&x=1", "token"), "a+b c");
    EXPECT_EQ(formValue("x=1&token=t", "token"), "t");
    // The whole name must match, and an absent field gives an empty string, as does a name without
    // an equals sign.
    EXPECT_EQ(formValue("tokens=1", "token"), "");
    EXPECT_EQ(formValue("token", "token"), "");
    // Names are decoded as well: %74 is t.
    EXPECT_EQ(formValue("%74oken=v", "token"), "v");
    // Broken escapes are kept as they were written.
    EXPECT_EQ(formValue("token=%zz%4", "token"), "%zz%4");
}

TEST(SignInLimiter, TenFailuresInAMinuteBlockForAMinute) {
    using namespace std::chrono_literals;
    SignInLimiter limiter;
    // The limiter takes the time as an argument, so a minute passes here without waiting.
    const auto t0 = SignInLimiter::Clock::time_point{} + 1000s;
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(limiter.failed("p", t0 + i * 1s));
    EXPECT_FALSE(limiter.blocked("p", t0 + 9s));
    EXPECT_TRUE(limiter.failed("p", t0 + 9s));  // the tenth starts the block, and says so
    EXPECT_TRUE(limiter.blocked("p", t0 + 10s));
    EXPECT_FALSE(limiter.blocked("other", t0 + 10s));
    EXPECT_FALSE(limiter.failed("p", t0 + 20s));  // failures during the block start no new one
    EXPECT_TRUE(limiter.blocked("p", t0 + 68s));
    // The block began at 9 s and ends at 69 s. Had the failure at 20 s renewed it, the key would
    // still be blocked here.
    EXPECT_FALSE(limiter.blocked("p", t0 + 70s));

    // Failures spread wider than a minute never add up to a block.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(limiter.failed("slow", t0 + i * 7s));
    // At seven seconds apart, at most nine failures fall within a minute (0 to 56 s), one short of
    // the ten needed.
    EXPECT_FALSE(limiter.blocked("slow", t0 + 210s));
}

TEST(ShareKey, IPv4AloneIPv6ByItsSlash64) {
    // An IPv6 address is cut to its first four groups, because one host can usually pick freely
    // among the addresses of its /64 and would otherwise get a new share with each. ::1 therefore
    // becomes ::/64. An IPv4-mapped address shares its key with the plain form, and text that is
    // no address gives an empty key.
    const std::pair<const char*, const char*> cases[] = {
        {"198.51.100.7", "198.51.100.7"},
        {"::ffff:198.51.100.7", "198.51.100.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", ""},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(shareKey(address), key) << address;
}

TEST(TokenBuckets, BurstThenRate) {
    using namespace std::chrono_literals;
    TokenBuckets buckets(2, 10);  // 2 a second, 10 at once
    const auto t0 = BudgetClock::time_point{} + 1000s;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(buckets.spend("a", 1, t0)) << i;
    EXPECT_FALSE(buckets.spend("a", 1, t0));
    // One token takes half a second at this rate; the wait is rounded up to whole seconds.
    EXPECT_EQ(buckets.wait("a", 1, t0), 1s);
    EXPECT_TRUE(buckets.spend("b", 1, t0));  // each key its own
    // After 400 ms only 0.8 of a token is back. The refusal takes nothing, so 100 ms later the
    // token is whole.
    EXPECT_FALSE(buckets.spend("a", 1, t0 + 400ms));
    EXPECT_TRUE(buckets.spend("a", 1, t0 + 500ms));
    EXPECT_FALSE(buckets.spend("c", 11, t0));        // more than a burst never passes
    EXPECT_TRUE(buckets.spend("a", 10, t0 + 100s));  // refilled, and no further than the burst
    // A hundred seconds would earn 200 tokens, but the bucket stops at 10 and the spend above
    // emptied it.
    EXPECT_FALSE(buckets.spend("a", 1, t0 + 100s));
    EXPECT_EQ(buckets.wait("a", 4, t0 + 100s), 2s);
}

TEST(TokenBuckets, ForgetsKeysThatAreFullAgain) {
    using namespace std::chrono_literals;
    TokenBuckets buckets(1, 1);
    const auto t0 = BudgetClock::time_point{} + 1000s;
    for (int i = 0; i < 5000; ++i) buckets.spend(std::to_string(i), 1, t0);
    // At one instant all the buckets are empty, so none may be dropped yet.
    EXPECT_EQ(buckets.keys(), 5000u);
    // Ten seconds on, those are full again and go as the map grows; the new ones stay.
    for (int i = 0; i < 5000; ++i) buckets.spend("later " + std::to_string(i), 1, t0 + 10s);
    EXPECT_EQ(buckets.keys(), 5000u);  // the new ones alone, not 10,000
    // A bucket still in debt must survive the clearing, or its key would begin again with a full
    // burst. Dropping a full one loses nothing, as a new key starts full.
    EXPECT_FALSE(buckets.spend("later 4999", 1, t0 + 10s));
}

TEST(ConnectionShares, OpenAndUnestablished) {
    using namespace std::chrono_literals;
    using A = ConnectionShares::Admission;
    // At most four open and two without a request; the rate and burst of 100 are high enough to
    // stay out of the way.
    ConnectionShares shares(4, 2, 100, 100);
    const auto t0 = BudgetClock::time_point{} + 1000s;
    EXPECT_EQ(shares.admit("a", t0), A::admitted);
    EXPECT_EQ(shares.admit("a", t0), A::admitted);
    EXPECT_EQ(shares.admit("a", t0), A::tooMany);  // two without a request yet
    // Marks a connection as having made a request. It stays open, but no longer counts against the
    // limit of two.
    shares.established("a");
    shares.established("a");
    EXPECT_EQ(shares.admit("a", t0), A::admitted);
    EXPECT_EQ(shares.admit("a", t0), A::admitted);
    EXPECT_EQ(shares.admit("a", t0), A::tooMany);  // four open
    EXPECT_EQ(shares.admit("b", t0), A::admitted);
    // The flag says whether the closing connection had been established, and it must match, as it
    // decides which count goes down. Here two of the four are still without a request; with true
    // that count would stay at two and the next admission would be refused.
    shares.closed("a", false);
    EXPECT_EQ(shares.open("a"), 3);
    EXPECT_EQ(shares.admit("a", t0), A::admitted);
    // Closes the two established ones first, then the two that are not.
    for (int i = 0; i < 4; ++i) shares.closed("a", i < 2);
    EXPECT_EQ(shares.open("a"), 0);

    ConnectionShares slow(100, 100, 1, 3);  // 3 at once, then 1 a second
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slow.admit("c", t0), A::admitted);
    EXPECT_EQ(slow.admit("c", t0), A::tooFast);
    EXPECT_EQ(slow.admit("c", t0 + 1s), A::admitted);
}

TEST(StorePool, AFullQueueRefusesAtOnce) {
    // No threads to take the work: the queue only fills.
    StorePool pool({}, {}, 2);
    // Fails the test if the pool ever calls back, whether while refusing, stopping or being
    // destroyed.
    const auto never = [](const std::string&) { FAIL() << "nothing can store it"; };
    EXPECT_TRUE(pool.save({}, never));
    EXPECT_TRUE(pool.save({}, never));
    EXPECT_FALSE(pool.save({}, never));
    // Reads are still taken although the two writes fill their queue: each kind has its own bound
    // of two.
    EXPECT_TRUE(pool.read([](Store&) {}));
    EXPECT_TRUE(pool.read([](Store&) {}));
    EXPECT_FALSE(pool.read([](Store&) {}));
    pool.stop();
    EXPECT_FALSE(pool.save({}, never));  // a stopped pool takes nothing
}

TEST(Readiness, AnswersFromTheLastReadAndTheQueue) {
    using namespace std::chrono_literals;
    // Taken once and used both for the age of the answer and for the check, so 1000 ms and 1001 ms
    // fall exactly on either side of the limit.
    const auto now = Readiness::Clock::now();
    const std::string stale = "not ready: the database has not answered a read within 1 s";
    struct Case {
        const char* what;
        // Empty leaves answeredAt at its initial value, which must read as never answered.
        std::optional<std::chrono::milliseconds> answeredAgo;
        // The last error, which is added to the answer after a colon when the database has been
        // silent too long.
        std::string problem;
        bool full;
        int status;
        std::string body;
    } cases[] = {
        {"answered a moment ago", 200ms, "", false, 200, "ready\n"},
        {"answered just within the second", 1000ms, "", false, 200, "ready\n"},
        {"never answered", std::nullopt, "", false, 503, stale + "\n"},
        {"answered too long ago", 1001ms, "", false, 503, stale + "\n"},
        {"failed since", 3000ms, "connection refused", false, 503,
         stale + ": connection refused\n"},
        {"the write queue full", 200ms, "", true, 503, "not ready: the write queue is full\n"},
    };
    for (const Case& c : cases) {
        Readiness r;
        // Stored as a bare tick count of the clock, not as a time point.
        if (c.answeredAgo) r.answeredAt = (now - *c.answeredAgo).time_since_epoch().count();
        r.problem = c.problem;
        // Captures the case by reference, which is sound as the object lasts only for this turn of
        // the loop.
        r.writesFull = [&] { return c.full; };
        const HttpResponse answer = readyAnswer(r, now);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.body) << c.what;
    }
}

TEST(Metrics, RoutesStatusesAndTheText) {
    // Paths must match exactly, except that those below /dashboard/ count as the dashboard.
    // "/dashboardx" and "/api/ip/" go to "other", so made-up paths cannot add new label values.
    const std::pair<std::string_view, std::string_view> routes[] = {
        {"/api/ip", "/api/ip"},       {"/api/client_submit", "/api/client_submit"},
        {"/dashboard", "/dashboard"}, {"/dashboard/api/schools", "/dashboard"},
        {"/dashboardx", "other"},     {"/healthz", "/healthz"},
        {"/readyz", "/readyz"},       {"/", "other"},
        {"/api/ip/", "other"},
    };
    for (const auto& [path, route] : routes)
        EXPECT_EQ(metricRoutes[routeIndex(path)], route) << path;
    EXPECT_EQ(metricStatuses[statusIndex(413)], 413);
    // Index of the catch-all entry, whose status is written as 0.
    EXPECT_EQ(metricStatuses[statusIndex(418)], 0);  // any other

    Metrics m;  // a registry of the test's own, not the process's
    // The three durations add up to 0.0003 + 0.003 + 9 = 9.0033 seconds, the sum expected below.
    m.request("/api/client_submit", 200, std::chrono::microseconds(300));
    m.request("/api/client_submit", 200, std::chrono::milliseconds(3));
    m.request("/api/client_submit", 413, std::chrono::seconds(9));
    m.signInFailures = 2;
    // The figures are given by position and differ, so a mix-up would show: 7 are the open
    // connections, 3 the queued reports and 4096 their bytes.
    const std::string text = metricsText(m, {7, 3, 4096, 100, 65536, true, "1.2.3"});
    // Each expected piece runs to its line end, so a value of 1 cannot pass for the start of 12.
    for (const char* line : {
             "netcheck_collector_build_info{version=\"1.2.3\"} 1\n",
             "netcheck_collector_submissions_total{status=\"200\"} 2\n",
             "netcheck_collector_submissions_total{status=\"413\"} 1\n",
             "netcheck_collector_requests_total{route=\"/api/client_submit\",status=\"200\"} 2\n",
             // cumulative buckets: 0.3 ms, then 3 ms, then 9 s past every bound
             "netcheck_collector_request_duration_seconds_bucket{route=\"/api/client_submit\","
             "le=\"0.0005\"} 1\n",
             "netcheck_collector_request_duration_seconds_bucket{route=\"/api/client_submit\","
             "le=\"0.005\"} 2\n",
             "netcheck_collector_request_duration_seconds_bucket{route=\"/api/client_submit\","
             "le=\"2.5\"} 2\n",
             "netcheck_collector_request_duration_seconds_bucket{route=\"/api/client_submit\","
             "le=\"+Inf\"} 3\n",
             "netcheck_collector_request_duration_seconds_sum{route=\"/api/client_submit\"} "
             "9.0033\n",
             "netcheck_collector_request_duration_seconds_count{route=\"/api/client_submit\"} 3\n",
             "netcheck_collector_write_queue_reports 3\n",
             "netcheck_collector_write_queue_bytes 4096\n",
             "netcheck_collector_open_connections 7\n",
             "netcheck_collector_sign_in_failures_total 2\n",
             "# TYPE netcheck_collector_store_commit_duration_seconds histogram\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Nothing is said of the store's contents before they were read, nor of a status unseen.
    EXPECT_EQ(text.find("netcheck_collector_store_reports"), std::string::npos);
    EXPECT_EQ(text.find("status=\"503\""), std::string::npos);
}

}  // namespace
}  // namespace netcheck::collector
