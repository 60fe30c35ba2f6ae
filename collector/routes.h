// The endpoints: what each request asks for, answered now, or by a save or a read of the store
// on the store's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "rules/budgets.h"
#include "rules/carrier_ranges.h"
#include "rules/client_address.h"
#include "rules/roster.h"
#include "rules/round_tally.h"
#include "rules/rounds.h"
#include "rules/secrets.h"
#include "settings.h"
#include "store/store.h"

namespace netcheck::collector {

inline constexpr std::size_t maxBody = 1024 * 1024;

// The refusal texts, shown by the agent to the person as they come.
inline constexpr const char* tooLarge = "报告过大，无法接收。";
inline constexpr const char* notAReport = "报告格式无效，无法接收。";
inline constexpr const char* storeUnavailable = "服务器暂时无法保存报告，请稍后再试。";
inline constexpr const char* readUnavailable = "服务器暂时无法读取报告，请稍后再试。";
inline constexpr const char* wrongMethod = "不支持此请求方式。";
inline constexpr const char* notFound = "未找到。";
inline constexpr const char* badRequest = "请求无效。";
inline constexpr const char* headersTooLarge = "请求头过大。";
inline constexpr const char* encodedBody = "不接受压缩的请求内容。";
inline constexpr const char* tooManyAttempts = "登录失败次数过多，请稍后再试。";
inline constexpr const char* foreignForm = "请求来源不符。";
inline constexpr const char* tokenNeeded = "需要访问令牌。";
inline constexpr const char* tooManyReports = "上报过于频繁，请稍后再试。";
inline constexpr const char* signInBusy = "登录繁忙，请稍后再试。";

// Failed sign-ins per peer address: after `limit` failures within a minute, every attempt is
// refused for a minute.
class SignInLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int limit = 10;
    static constexpr std::chrono::seconds window{60};
    // All clients together: past this many failures a minute (twice as many at once), every
    // failure is answered 429 until the budget refills.
    static constexpr int globalLimit = 60;

    bool blocked(const std::string& peer, Clock::time_point now);
    // Notes a failure; true when it is the one that starts a block.
    bool failed(const std::string& peer, Clock::time_point now);

    // Spends one failure of the budget for all clients; false when it is spent.
    bool withinGlobalBudget(Clock::time_point now) { return global_.spend("", 1, now); }
    // Whether the budget for all is spent (nothing spent), and whether a client failed within
    // the last minute: while the one holds, the other's next password is not even checked.
    bool globalBudgetSpent(Clock::time_point now) { return global_.wait("", 1, now).count() > 0; }
    bool failedRecently(const std::string& peer, Clock::time_point now);

  private:
    TokenBuckets global_{globalLimit / 60.0, 2.0 * globalLimit};
    struct Record {
        std::vector<Clock::time_point> failures;
        Clock::time_point blockedUntil{};
    };
    std::mutex lock_;
    std::map<std::string, Record> peers_;
    std::size_t pruneAt_ = 10'000;
};

// The part of the roster each 片区 account reads by, made once for a roster and a list of 片区
// (none made for an earlier roster is kept). Safe to call from any thread.
class ScopedRosters {
  public:
    // From no roster, a roster of no school.
    std::shared_ptr<const Roster> of(const std::shared_ptr<const Roster>& roster,
                                     const std::vector<std::string>& areas);

  private:
    std::mutex lock_;
    std::shared_ptr<const Roster> from_;
    std::map<std::vector<std::string>, std::shared_ptr<const Roster>> made_;
};

// Whether the service can take reports: a probe asks the store for a cheap read every quarter
// of a second (see ReadinessProbe), and the write queue says whether it has room.
struct Readiness {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds limit{1};  // the store answered within the last one
    std::atomic<Clock::rep> answeredAt{0};           // when it last did; 0: never
    std::mutex lock;
    std::string problem;  // what the last read that failed said
    std::function<bool()> writesFull;
};

// The answer to /readyz at `now`: 200, or 503 with why not.
HttpResponse readyAnswer(Readiness& readiness, Readiness::Clock::time_point now);

// What the endpoints share: the settings, the token file's token (none without one) and the
// carrier table, both of which SIGHUP may replace.
struct Endpoints {
    const Settings& settings;
    std::atomic<std::shared_ptr<const std::string>> token;
    std::atomic<std::shared_ptr<const CarrierRanges>> carrierRanges{
        std::make_shared<const CarrierRanges>()};
    std::atomic<std::shared_ptr<const Roster>> roster;  // none: no roster
    ScopedRosters scopedRosters;
    // The district's rounds, in the order of their starts; none: no rounds. The store keeps
    // its figures by them before they are put here.
    std::atomic<std::shared_ptr<const std::vector<Round>>> rounds;
    // Reloads of the rounds run one at a time, and one queued before a later SIGHUP's does
    // nothing: the file as it was last, not the slowest read of it, is what stays.
    std::mutex roundsReload;
    std::atomic<unsigned> roundsGeneration{0};
    RoundCache closedRounds;  // what the rounds that ended come to, read once
    Readiness readiness;
    SignInLimiter signIns;
    // Password hashes worked out at once, 64 MiB each: two keep the service under its memory
    // budget while a person signing in waits no longer than one hash.
    HashSlots hashSlots{2};
    // Each client's budget of submissions and of their bytes (a minute's worth, twice that at
    // once); the unlimited clients have none.
    TokenBuckets submissions, submissionBytes;
    std::vector<Network> unlimited;
    std::atomic<unsigned long long> refusedSubmissions{0};  // since the log last said
    explicit Endpoints(const Settings& s);
};

// An answer whose body a store reader sends in pieces as it reads: `produce` writes through
// `write`, which answers false once the client is gone.
using WritePiece = std::function<bool(std::string)>;
struct Streamed {
    std::vector<std::pair<std::string, std::string>> headers;
    std::function<bool(Store&, const WritePiece& write)> produce;  // false: cut short
    // Whether it may outgrow what the edge holds ahead of its client (an export), and so go
    // at the client's pace on a reader that pages never wait for.
    bool longRead = false;
};

// What to do with one request.
struct Action {
    std::optional<HttpResponse> now;           // the answer, at once
    std::optional<StoredReport> save;          // else a report to store, answered by saved()
    std::function<HttpResponse(Store&)> read;  // else a read on a store reader
    std::optional<Streamed> stream;            // else an answer streamed by a store reader
    // Else the action to take, worked out first on a store reader (who a session signs in, and
    // so what they may read), then taken as any other.
    std::function<Action(Store&)> then;
};

Action route(const HttpRequest& request, Endpoints& endpoints);

// The answer to a submission once its transaction ended; `error` empty when it committed.
HttpResponse saved(const std::string& error);

// The answer when the store's queue is full: 503, to try again in a second.
HttpResponse busy();

// A refusal with a short text.
HttpResponse refusal(int status, std::string_view text);

// The client's address of a request (see clientAddress).
std::string clientOf(const HttpRequest& request, const Settings& settings);

// What the log says of a roster read: how many schools and 片区, and from where.
std::string rosterLoaded(const Roster& roster, const std::string& path);

// The rounds from their file, with the store keeping its figures by them; none, with `error`,
// when the file is refused or the store could not. What the log says of them is logged.
std::optional<std::vector<Round>> loadRounds(const Settings& settings, Store& store,
                                             std::string& error);

// The dashboard's token from its file (white space at the end dropped); none, with `error`,
// when the file cannot be read or holds fewer than 32 characters.
std::optional<std::string> readTokenFile(const std::string& path, std::string& error);

// Whether `presented` equals `token`, in a time that does not depend on where they differ.
bool tokenMatches(std::string_view presented, std::string_view token);

}  // namespace netcheck::collector
