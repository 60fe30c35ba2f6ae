#include "rules/round_tally.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace netcheck::collector {
namespace {

// flagIndex() looks both up by text in the counting test, and the result indexes a table, so they
// must stay spelled as the flags' own names.
constexpr std::string_view routes = "未取得路由表", dns = "DNS 与出口运营商不一致";

TEST(RoundFilters, FromTheQuery) {
    // An empty text gives StatusFilter::any, while nullopt marks a text that is refused, so the
    // two results must stay apart. Matching is exact: a capital letter or a space in place of the
    // underscore is refused.
    const struct {
        std::string_view text;
        bool inRound;
        std::optional<StatusFilter> status;
    } statuses[] = {
        {"", false, StatusFilter::any},
        {"", true, StatusFilter::any},
        {"reported", false, StatusFilter::reported},
        {"missing", true, StatusFilter::missing},
        {"on_time", true, StatusFilter::onTime},
        {"late", true, StatusFilter::late},
        {"on_time", false, std::nullopt},  // every report: nothing is on time or late
        {"late", false, std::nullopt},
        {"Late", true, std::nullopt},
        {"on time", true, std::nullopt},
    };
    for (const auto& c : statuses)
        EXPECT_EQ(statusFilter(c.text, c.inRound), c.status) << c.text << " " << c.inRound;

    // The return value says whether the text is known, and the out parameter carries the change.
    // An empty text is known yet sets no change. The query's word is "new", so the enumerator's
    // name "appeared" is refused.
    const struct {
        std::string_view text;
        bool known;
        std::optional<FlagChange> change;
    } changes[] = {
        {"", true, std::nullopt},           {"new", true, FlagChange::appeared},
        {"fixed", true, FlagChange::fixed}, {"persisting", true, FlagChange::persisting},
        {"appeared", false, std::nullopt},  {"new ", false, std::nullopt},
    };
    for (const auto& c : changes) {
        // Starts from a value that no case expects, which shows that changeFilter() also clears it
        // for empty and refused texts.
        std::optional<FlagChange> change = FlagChange::notRaised;
        EXPECT_EQ(changeFilter(c.text, change), c.known) << c.text;
        EXPECT_EQ(change, c.change) << c.text;
    }
}

TEST(RoundFilters, StatusAndChange) {
    // The members are the status, the flags raised now, those of the round before (nullopt without
    // a report) and the exit carrier.
    RoundEntry onTime{RoundStatus::onTime, {routes}, std::vector<std::string_view>{dns}, ""};
    RoundEntry late{RoundStatus::late, {dns}, std::nullopt, ""};  // no report the round before
    RoundEntry missing{RoundStatus::missing, {}, std::vector<std::string_view>{routes}, ""};
    EXPECT_TRUE(statusMatches(StatusFilter::reported, late.status));
    EXPECT_FALSE(statusMatches(StatusFilter::reported, missing.status));
    EXPECT_TRUE(statusMatches(StatusFilter::missing, missing.status));
    EXPECT_FALSE(statusMatches(StatusFilter::onTime, late.status));
    EXPECT_TRUE(statusMatches(StatusFilter::any, missing.status));

    EXPECT_TRUE(changeMatches(onTime, FlagChange::appeared, routes));
    EXPECT_TRUE(changeMatches(onTime, FlagChange::fixed, dns));
    EXPECT_TRUE(changeMatches(onTime, FlagChange::fixed, ""));  // any flag
    // routes is only in the present list and dns only in the earlier one, so no flag is in both.
    EXPECT_FALSE(changeMatches(onTime, FlagChange::persisting, ""));
    // Neither a school without a report now nor one without a report then counts in a change.
    for (const FlagChange c : {FlagChange::appeared, FlagChange::fixed, FlagChange::persisting}) {
        EXPECT_FALSE(changeMatches(late, c, ""));
        // The missing entry's empty list must not read as if routes, raised the round before, had
        // been fixed.
        EXPECT_FALSE(changeMatches(missing, c, ""));
    }
}

TEST(RoundCounts, PerAreaAndFlag) {
    std::string error;
    const auto roster = parseRoster(
        "学校编号,学校名称,片区,别名\n"
        "A01,第一中学,东区,\n"
        "A02,第二中学,东区,\n"
        "N01,红星学校,,\n"
        "B01,实验小学,西区,\n",
        error);
    ASSERT_TRUE(roster) << error;
    using Flags = std::vector<std::string_view>;
    const std::vector<RoundEntry> entries = {
        {RoundStatus::onTime, {routes}, Flags{}, "联通"},    // new
        {RoundStatus::late, {routes, dns}, Flags{dns}, ""},  // new and persisting
        {RoundStatus::missing, {}, Flags{routes}, ""},       // counts in no flag
        {RoundStatus::onTime, {}, Flags{routes}, "联通"},    // fixed
    };
    const RoundCounts counts = countRound(&*roster, entries);
    EXPECT_EQ(counts.reported, 3);
    // The schools that reported by exit carrier, an unknown one as "".
    EXPECT_EQ(counts.exitCarriers, (std::map<std::string, long long>{{"", 1}, {"联通", 2}}));
    ASSERT_EQ(counts.areas.size(), 3u);  // in the roster's order, those without one last
    EXPECT_EQ(counts.areas[0].area, "东区");
    EXPECT_EQ(counts.areas[1].area, "西区");
    EXPECT_EQ(counts.areas[2].area, noArea);
    const auto parts = [](const AreaRound& a) {
        return std::vector<long long>{a.onTime, a.late, a.missing, a.expected()};
    };
    EXPECT_EQ(parts(counts.areas[0]), (std::vector<long long>{1, 1, 0, 2}));
    EXPECT_EQ(parts(counts.areas[1]), (std::vector<long long>{1, 0, 0, 1}));
    EXPECT_EQ(parts(counts.areas[2]), (std::vector<long long>{0, 0, 1, 1}));

    const auto flag = [](const FlagRounds& flags, std::string_view name) {
        const FlagRound& f = flags[flagIndex(name)];
        return std::vector<long long>{f.raised, f.appeared, f.fixed, f.persisting};
    };
    EXPECT_EQ(flag(counts.flags, routes), (std::vector<long long>{2, 2, 1, 0}));
    EXPECT_EQ(flag(counts.flags, dns), (std::vector<long long>{1, 0, 0, 1}));
    EXPECT_EQ(flag(counts.areas[0].flags, routes), (std::vector<long long>{2, 2, 0, 0}));
    EXPECT_EQ(flag(counts.areas[1].flags, routes), (std::vector<long long>{0, 0, 1, 0}));

    // Without a roster, the names typed have no 片区.
    const RoundCounts named = countRound(nullptr, entries);
    EXPECT_TRUE(named.areas.empty());
    EXPECT_EQ(named.reported, 3);
    EXPECT_EQ(flag(named.flags, routes), flag(counts.flags, routes));
}

TEST(RoundCache, KeepsWhatClosedRoundsComeToForTheirSettingsAlone) {
    Round open{"本轮", "2026-11-01T16:00:00.000Z", "2026-11-13T16:00:00.000Z", std::nullopt, "",
               ""};
    Round ended = open;
    ended.end = "2026-12-01T16:00:00.000Z";
    EXPECT_FALSE(closedAt(open, "2099-01-01T00:00:00.000Z"));
    // The end itself is already outside the round: one millisecond before it the round is still
    // running.
    EXPECT_FALSE(closedAt(ended, "2026-12-01T15:59:59.999Z"));
    EXPECT_TRUE(closedAt(ended, "2026-12-01T16:00:00.000Z"));

    RoundCache cache;
    const auto rounds = std::make_shared<int>(1), roster = std::make_shared<int>(2),
               ranges = std::make_shared<int>(3), newer = std::make_shared<int>(4);
    const RoundCache::Key key{rounds, roster, ranges};
    auto facts = std::make_shared<RoundFacts>();
    facts->received = 7;
    cache.keep(key, 0, facts);
    ASSERT_TRUE(cache.find(key, 0));
    EXPECT_EQ(cache.find(key, 0)->received, 7);
    // Facts are kept under the key and the number together, so another number under the same key
    // finds nothing.
    EXPECT_FALSE(cache.find(key, 1));
    // A reloaded roster (or rounds, or carrier table) is another key: nothing kept applies.
    const RoundCache::Key reloaded{rounds, newer, ranges};
    EXPECT_FALSE(cache.find(reloaded, 0));
    // Another roster beside it (a 片区 head's part of it) is kept beside...
    cache.keep(reloaded, 1, facts);
    EXPECT_TRUE(cache.find(key, 0));
    EXPECT_TRUE(cache.find(reloaded, 1));
    // ...until more keys than any district's roles make, when all are forgotten.
    std::vector<std::shared_ptr<int>> rosters;
    // Two keys are held already, so keysKept further ones are sure to pass the limit.
    for (std::size_t i = 0; i < RoundCache::keysKept; ++i) {
        // Holding each pointer here keeps its object alive, so no address is reused and each pass
        // makes a new key.
        rosters.push_back(std::make_shared<int>(static_cast<int>(i)));
        cache.keep({rounds, rosters.back(), ranges}, 0, facts);
    }
    EXPECT_FALSE(cache.find(key, 0));
    EXPECT_TRUE(cache.find({rounds, rosters.back(), ranges}, 0));
    cache.forget();
    EXPECT_FALSE(cache.find({rounds, rosters.back(), ranges}, 0));
}

// Reads that ask for a round at once (a view and the read at the start) take in its names into
// one kept round: it is found or made in one step, and made again only when stale.
TEST(RoundCache, AnOpenRoundIsMadeOnceForReadsAtOnce) {
    RoundCache cache;
    const auto rounds = std::make_shared<int>(1), roster = std::make_shared<int>(2),
               ranges = std::make_shared<int>(3);
    const RoundCache::Key key{rounds, roster, ranges};
    const Round round{"本轮", "2026-11-01T16:00:00.000Z", "", std::nullopt, "", ""};
    std::atomic<int> made{0};
    const auto make = [&] {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a while to meet another
        return std::make_shared<OpenRound>(nullptr, round, nullptr,
                                           std::make_shared<CarrierRanges>());
    };
    const auto fresh = [](const OpenRound&) { return false; };
    std::vector<std::shared_ptr<OpenRound>> found(4);
    std::vector<std::thread> readers;
    for (auto& f : found) readers.emplace_back([&] { f = cache.open(key, 0, fresh, make); });
    for (auto& r : readers) r.join();
    EXPECT_EQ(made, 1);
    for (const auto& f : found) EXPECT_EQ(f, found[0]);
    const auto again = cache.open(
        key, 0, [](const OpenRound&) { return true; }, make);
    EXPECT_EQ(made, 2);
    EXPECT_NE(again, found[0]);
    EXPECT_EQ(cache.open(key, 0, fresh, make), again);
}

}  // namespace
}  // namespace netcheck::collector
