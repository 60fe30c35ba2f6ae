// The rounds' figures the store keeps stay what the reports received in each round say, through
// saves, every kind of change of the rounds, and retention, on both databases; a save on
// PostgreSQL waits while the rounds change; and what an open round comes to, kept as its names'
// figures change, is what a read of the whole round makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "roster_routes.h"
#include "round_routes.h"
#include "rules/flags.h"
#include "rules/roster.h"
#include "store/store.h"
#include "store_fixture.h"

namespace netcheck::collector {
namespace {

using namespace store_test;

// A report as the round figures are worked out from: its id, time and school.
struct Received {
    long long id;
    std::string at, school;
};

std::vector<Received> received(Raw& db) {
    std::vector<Received> out;
    for (auto& r : db.rows("SELECT id, received_at, school FROM reports ORDER BY id"))
        out.push_back({std::stoll(r[0]), r[1], r[2]});
    return out;
}

// Per round start and school name: first_id, first_at, latest_id, latest_at, reports.
using RoundFigures = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

RoundFigures keptRounds(Raw& db) {
    RoundFigures f;
    for (auto& r : db.rows("SELECT round_start, school, first_id, first_at, latest_id, "
                           "latest_at, reports FROM round_schools"))
        f[{r[0], r[1]}] = {r.begin() + 2, r.end()};
    return f;
}

// The figures as the reports say they should be under `starts`, worked out here on their own:
// each report in the last round whose start is not after its time.
RoundFigures roundsFromReports(Raw& db, const std::vector<std::string>& starts) {
    std::map<std::pair<std::string, std::string>, std::vector<Received>> in;
    for (Received& r : received(db)) {
        std::string round;
        for (const std::string& start : starts)
            if (start <= r.at && start > round) round = start;
        if (!round.empty()) in[{round, r.school}].push_back(r);
    }
    RoundFigures f;
    for (auto& [key, reports] : in) {
        // The first by the time received (then id), the latest by id.
        const auto first = std::min_element(reports.begin(), reports.end(), [](auto& a, auto& b) {
            return std::tie(a.at, a.id) < std::tie(b.at, b.id);
        });
        const auto latest = std::max_element(reports.begin(), reports.end(),
                                             [](auto& a, auto& b) { return a.id < b.id; });
        f[key] = {std::to_string(first->id), first->at, std::to_string(latest->id), latest->at,
                  std::to_string(reports.size())};
    }
    return f;
}

StoredReport longReport(const std::string& school) {
    StoredReport r = report(school, "联通");
    r.fields[ReportField::interfacesInfo] = std::string(300, 'i');
    return r;
}

// What eachSchoolInRound gives for a round, in the form of the kept figures, with the latest's
// school and cut interfaces checked on the way.
RoundFigures visitedRound(Store& store, const std::string& start) {
    RoundFigures f;
    EXPECT_TRUE(eachSchoolInRound(store, start, [&](const SchoolRow& row) {
        const std::string& school = row.latest.report.fields[ReportField::school];
        EXPECT_EQ(row.latest.report.fields[ReportField::interfacesInfo].size(), shownChars + 1);
        EXPECT_FALSE(f.contains({start, school})) << school << " twice";
        f[{start, school}] = {"", row.firstAt, std::to_string(row.latest.id), row.latest.receivedAt,
                              std::to_string(row.reports)};
        return true;
    }));
    return f;
}

// The kept figures of the rounds without first_id, which a SchoolRow does not carry.
RoundFigures withoutFirstId(RoundFigures f, const std::vector<std::string>& starts) {
    RoundFigures out;
    for (auto& [key, v] : f)
        if (std::find(starts.begin(), starts.end(), key.first) != starts.end()) {
            v[0].clear();
            out[key] = v;
        }
    return out;
}

constexpr const char* s2001 = "2001-01-01T00:00:00.000Z";
constexpr const char* s2002 = "2002-01-01T00:00:00.000Z";
constexpr const char* s2002June = "2002-06-01T00:00:00.000Z";
constexpr const char* s2020 = "2020-01-01T00:00:00.000Z";
constexpr const char* s2100 = "2100-01-01T00:00:00.000Z";
constexpr const char* s2200 = "2200-01-01T00:00:00.000Z";

TEST(Rounds, FiguresEqualTheReportsThroughEveryChange) {
    const std::string dir = testing::TempDir() + "rounds-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    for (Engine& e : engines(dir, "rounds_every_change")) {
        SCOPED_TRACE(e.name);
        std::string error;
        StoreHandle store = openEmpty(e, error);
        ASSERT_TRUE(store) << error;
        const std::vector<std::string> names{"一中", "二中", "三中", "四中"};
        const auto save = [&](int n) {
            std::vector<StoredReport> reports;
            for (int i = 0; i < n; ++i) reports.push_back(longReport(names[i % names.size()]));
            EXPECT_TRUE(saveReports(*store, reports, error)) << error;
        };

        // A history with times of its own, 2000 to 2003, saved while no rounds were kept; ids
        // and times in different orders, so the first and latest by id are not those by time.
        save(40);
        countSchools(*store, {});
        EXPECT_TRUE(keptRounds(*e.raw).empty());
        for (const Received& r : received(*e.raw)) {
            const long long i = r.id;
            char at[32];
            std::snprintf(at, sizeof at, "%04lld-%02lld-10T%02lld:00:00.000Z", 2000 + i * 7 % 4,
                          1 + i * 5 % 12, i % 24);
            e.raw->exec("UPDATE reports SET received_at = '" + std::string(at) +
                        "' WHERE id = " + std::to_string(i));
        }

        // Each step keeps some starts, then saves reports now (after 2020, before 2100). Before
        // it, every kept round gets a made-up row: a round left alone keeps it, one made again
        // or no longer kept loses it.
        const struct {
            const char* what;
            std::vector<std::string> starts;
            std::set<std::string> leftAlone;
            int saves;
        } steps[] = {
            {"two rounds, now in the last", {s2001, s2002}, {}, 5},
            {"a round appended, now in one before the last", {s2001, s2002, s2100}, {s2001}, 5},
            {"a start moved", {s2001, s2002June, s2100}, {s2100}, 3},
            {"the same starts again", {s2001, s2002June, s2100}, {s2001, s2002June, s2100}, 0},
            {"every round after now", {s2100, s2200}, {}, 2},
            {"no rounds", {}, {}, 1},
            {"rounds again, one of them now's", {s2001, s2002June, s2020}, {}, 6},
        };
        std::vector<std::string> kept;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.what);
            const std::string latestId = std::to_string(received(*e.raw).back().id);
            for (const std::string& start : kept)
                e.raw->exec("INSERT INTO round_schools VALUES ('" + start + "', 'made up', " +
                            latestId + ", '" + start + "', " + latestId + ", '" + start +
                            "', 1000)");
            ASSERT_TRUE(keepRounds(*store, step.starts, error)) << error;
            RoundFigures expected = roundsFromReports(*e.raw, step.starts);
            for (const std::string& start : step.leftAlone)
                expected[{start, "made up"}] = {latestId, start, latestId, start, "1000"};
            EXPECT_EQ(keptRounds(*e.raw), expected);
            e.raw->exec("DELETE FROM round_schools WHERE school = 'made up'");
            kept = step.starts;

            save(step.saves);
            RoundFigures visited;
            for (const std::string& start : kept) visited.merge(visitedRound(*store, start));
            const RoundFigures now = roundsFromReports(*e.raw, kept);
            EXPECT_EQ(keptRounds(*e.raw), now) << "after saves";
            EXPECT_EQ(visited, withoutFirstId(now, kept));
        }
        const RoundFigures beforeRetention = keptRounds(*e.raw);
        ASSERT_FALSE(beforeRetention.empty());
        EXPECT_TRUE(visitedRound(*store, s2100).empty());

        // The export's bounds on the time received, with a school filter or without; more
        // reports in some than a page of the export holds.
        const std::vector<Received> all = received(*e.raw);
        const std::string one = all[5].at;  // a moment, to the millisecond
        const SchoolFilter bounds[] = {
            {"", false, "", ""},
            {"", false, s2001, ""},
            {"", false, "", s2002June},
            {"", false, s2001, s2002June},
            {"中", false, s2002June, s2020},
            {"一中", true, s2001, s2002June},
            {"", false, s2002June, s2001},
            {"", false, one, one.substr(0, 20) + "001Z"},
            {"", false, "x' OR 'a' = 'a", ""},
        };
        for (const SchoolFilter& f : bounds) {
            std::vector<long long> expected, got;
            for (auto r = all.rbegin(); r != all.rend(); ++r)
                if ((f.exact ? r->school == f.text : r->school.find(f.text) != std::string::npos) &&
                    (f.from.empty() || r->at >= f.from) && (f.before.empty() || r->at < f.before))
                    expected.push_back(r->id);
            EXPECT_TRUE(eachReport(*store, f, [&](const ReportRow& row) {
                got.push_back(row.id);
                return true;
            }));
            EXPECT_EQ(got, expected)
                << "'" << f.text << "' from '" << f.from << "' before '" << f.before << "'";
            // The same reports read by the names that hold the text, as the export reads them
            // by the names kept; and no more once the reader has had enough.
            std::set<std::string> names;
            for (const Received& r : all)
                if (f.exact ? r.school == f.text : r.school.find(f.text) != std::string::npos)
                    names.insert(r.school);
            for (const std::size_t enough : {expected.size(), std::size_t{3}}) {
                got.clear();
                EXPECT_TRUE(eachReportOf(*store, {names.begin(), names.end()}, f,
                                         [&](const ReportRow& row) {
                                             got.push_back(row.id);
                                             return got.size() < enough;
                                         }));
                expected.resize(std::min(expected.size(), enough));
                EXPECT_EQ(got, expected) << "by " << names.size() << " names: '" << f.text
                                         << "' from '" << f.from << "' before '" << f.before
                                         << "'";
            }
        }

        // Retention with a cut past everything keeps each school's latest and its first and
        // latest in every round, and leaves the rounds' figures as they were; figures made
        // again then still say when each school first reported in a round.
        long long deleted = 0, n;
        while ((n = deleteOldReports(*store, "9999-12-31T00:00:00.000Z", 7, error)) > 0)
            deleted += n;
        EXPECT_EQ(n, 0) << error;
        EXPECT_GT(deleted, 0);
        EXPECT_EQ(keptRounds(*e.raw), beforeRetention);
        std::set<std::string> latest, left;
        for (auto& r : e.raw->rows("SELECT latest_id FROM school_summary UNION SELECT "
                                   "latest_id FROM round_schools UNION SELECT first_id FROM "
                                   "round_schools"))
            latest.insert(r[0]);
        for (auto& r : e.raw->rows("SELECT id FROM reports")) left.insert(r[0]);
        EXPECT_EQ(left, latest);
        RoundFigures visited;
        for (const std::string& start : kept) visited.merge(visitedRound(*store, start));
        EXPECT_EQ(visited, withoutFirstId(beforeRetention, kept));
        ASSERT_TRUE(keepRounds(*store, {}, error)) << error;
        ASSERT_TRUE(keepRounds(*store, kept, error)) << error;
        RoundFigures remade = keptRounds(*e.raw), firsts = beforeRetention;
        for (auto* f : {&remade, &firsts})
            for (auto& [key, figures] : *f) figures.back() = "";  // the counts: what is left
        EXPECT_EQ(remade, firsts);

        store.reset();
        if (e.name == "PostgreSQL") e.raw->exec(dropAll);
    }
    std::filesystem::remove_all(dir);
}

// The figures of the names changed since a mark, taken in over the earlier ones, are a round's
// figures; on PostgreSQL also when a transaction that began earlier commits after a later one.
TEST(Rounds, ChangesSinceAMarkAddUpToTheRound) {
    const std::string dir = testing::TempDir() + "round-changes-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    for (Engine& e : engines(dir, "rounds_changes")) {
        SCOPED_TRACE(e.name);
        std::string error;
        StoreHandle store = openEmpty(e, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(keepRounds(*store, {s2020}, error)) << error;
        std::string mark;
        RoundFigures taken;
        bool afresh = false;
        const auto takeChanges = [&] {
            RoundFigures changed;
            afresh = false;
            EXPECT_TRUE(eachSchoolChangedInRound(
                *store, s2020, mark,
                [&] {
                    afresh = true;
                    taken.clear();
                },
                [&](const SchoolRow& row) {
                    changed[{s2020, row.latest.report.fields[ReportField::school]}] = {
                        "", row.firstAt, std::to_string(row.latest.id), row.latest.receivedAt,
                        std::to_string(row.reports)};
                    return true;
                }));
            for (auto& [key, figures] : changed) taken[key] = figures;
            return changed.size();
        };
        takeChanges();
        EXPECT_TRUE(taken.empty());
        for (int step = 0; step < 4; ++step) {
            std::vector<StoredReport> reports;
            for (int i = 0; i <= step; ++i) reports.push_back(longReport("第" + std::to_string(i) + "中"));
            ASSERT_TRUE(saveReports(*store, reports, error)) << error;
            EXPECT_EQ(takeChanges(), reports.size());
            EXPECT_EQ(taken, visitedRound(*store, s2020));
        }
        // Nothing saved: on SQLite nothing comes again (on PostgreSQL a transaction running
        // anywhere on the server may hold the mark back).
        if (e.name == "SQLite") {
            EXPECT_EQ(takeChanges(), 0u);
        }

        // The rounds kept changed (by this collector or another on the database): the round's
        // figures made again, a read since an earlier mark starts afresh. Here every report
        // of now leaves the round, then comes back.
        ASSERT_TRUE(keepRounds(*store, {s2020, "2026-01-01T00:00:00.000Z"}, error)) << error;
        takeChanges();
        EXPECT_TRUE(afresh);
        EXPECT_EQ(taken, visitedRound(*store, s2020));
        EXPECT_TRUE(taken.empty());
        ASSERT_TRUE(keepRounds(*store, {s2020}, error)) << error;
        takeChanges();
        EXPECT_TRUE(afresh);
        EXPECT_EQ(taken, visitedRound(*store, s2020));
        EXPECT_FALSE(taken.empty());

        if (e.name == "PostgreSQL") {
            // A writer that does not write changed_by itself (an earlier version's) is marked.
            e.raw->exec("UPDATE round_schools SET reports = reports + 1 WHERE school = '第0中'");
            takeChanges();
            EXPECT_EQ(taken, visitedRound(*store, s2020));
            // Another store opened while a session holds the table: nothing is upgraded, so
            // nothing waits for it, and saves go on.
            RawPostgres reader(e.url);
            reader.exec("BEGIN");
            reader.rows("SELECT * FROM round_schools LIMIT 1");
            StoreHandle another = openStore(e.url, error);
            EXPECT_TRUE(another) << error;
            EXPECT_TRUE(saveReports(*store, {longReport("第1中")}, error)) << error;
            reader.exec("COMMIT");

            // A writer's transaction that began first and commits last.
            RawPostgres slow(e.url);
            slow.exec("BEGIN");
            slow.exec("INSERT INTO reports (peer_address, client_address, school, local_ip, "
                      "public_ip, configured_dns, interfaces_info, routes, outbound_if, c4_result, "
                      "carriers) SELECT peer_address, client_address, '迟到中学', local_ip, "
                      "public_ip, configured_dns, interfaces_info, routes, outbound_if, c4_result, "
                      "carriers FROM reports ORDER BY id LIMIT 1");
            slow.exec("INSERT INTO round_schools (round_start, school, first_id, first_at, "
                      "latest_id, latest_at, reports) SELECT '" + std::string(s2020) +
                      "', school, id, received_at, id, received_at, 1 FROM reports WHERE school = "
                      "'迟到中学'");
            ASSERT_TRUE(saveReports(*store, {longReport("第0中")}, error)) << error;
            takeChanges();
            slow.exec("COMMIT");
            takeChanges();
            EXPECT_TRUE(taken.contains({s2020, "迟到中学"}));
            EXPECT_EQ(taken, visitedRound(*store, s2020));
        }
        store.reset();
        if (e.name == "PostgreSQL") e.raw->exec(dropAll);
    }
    std::filesystem::remove_all(dir);
}

// Reports of every kind of school: on the roster under its name or an alias, in one 片区 or
// another, off it; their flags differ by the report.
StoredReport roundReport(const std::string& school, int kind) {
    StoredReport r = report(school, kind % 3 == 0 ? "电信" : "联通");
    r.fields[ReportField::publicIP] = "203.0.113.5";
    if (kind % 2 == 0) r.fields[ReportField::routes] = "0.0.0.0/0 192.0.2.1";
    return r;
}

// A report of that kind under each of the names, saved in one batch.
void saveAs(Store& store, const std::vector<std::string>& names, int kind) {
    std::vector<StoredReport> reports;
    for (const std::string& name : names) reports.push_back(roundReport(name, kind));
    std::string error;
    ASSERT_TRUE(saveReports(store, reports, error)) << error;
}

// The roster school view's listing, from what is kept, against one made here from a read of
// every school (of all time) or of the whole round: the same schools, each with the same names,
// counts, latest report and entry, in the order asked for.
void expectListingsAgree(Store& store, const RoundChoice& choice,
                         const std::shared_ptr<const Roster>& roster,
                         const std::shared_ptr<const CarrierRanges>& ranges, RoundCache& cache) {
    const Round* round = choice.round();
    std::vector<std::string> queries{"",         "order=newest",    "order=oldest",
                                     "area=东区", "status=missing", "status=reported",
                                     "school=一中", "flag=未取得路由表"};
    if (round)
        queries.insert(queries.end(), {"status=late", "status=on_time", "change=fixed",
                                       "change=new&flag=未取得路由表"});
    std::shared_ptr<const RoundFacts> before;
    if (round && *choice.index > 0)
        before = roundFacts(store, choice, *choice.index - 1, roster, ranges, cache);
    const std::optional<RosterRound> read = rosterRound(
        store, *roster, round ? *round : allOfTime(), before ? &before->flags : nullptr, *ranges);
    ASSERT_TRUE(read);
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        const auto q = rosterQuery(query, round != nullptr);
        ASSERT_TRUE(q);
        auto listing = rosterListing(store, choice, *q, roster, ranges, cache);
        ASSERT_TRUE(listing);
        ASSERT_TRUE(readLatest(store, *listing));
        ASSERT_EQ(listing->entries.size(), listing->listed.size());
        std::set<std::size_t> expected;
        const RosterMatcher matches(read->tally, q->filter);
        for (std::size_t i = 0; i < roster->schools.size(); ++i) {
            if (round) {
                const RoundEntry& e = read->entries[i];
                if (!statusMatches(q->status, e.status) ||
                    (q->change && !changeMatches(e, *q->change,
                                                 q->flag < flagNames.size() ? flagNames[q->flag]
                                                                            : "")))
                    continue;
            }
            if (matches(i, read->diagnoses[i].flags)) expected.insert(i);
        }
        EXPECT_EQ(std::set<std::size_t>(listing->listed.begin(), listing->listed.end()), expected);
        std::vector<std::pair<std::string, long long>> order;
        for (std::size_t k = 0; k < listing->listed.size(); ++k) {
            const std::size_t i = listing->listed[k];
            const RosterEntry& kept = listing->entries[k];
            const RosterEntry& e = read->tally.schools[i];
            std::set<std::string> a(kept.reportedAs.begin(), kept.reportedAs.end()),
                b(e.reportedAs.begin(), e.reportedAs.end());
            EXPECT_EQ(a, b) << i;
            EXPECT_EQ(std::tie(kept.reports, kept.firstAt), std::tie(e.reports, e.firstAt)) << i;
            ASSERT_EQ(kept.reported(), e.reported()) << i;
            if (e.reported()) {
                EXPECT_EQ(kept.latest->latest.id, e.latest->latest.id) << i;
                EXPECT_EQ(kept.latest->latest.report.fields, e.latest->latest.report.fields) << i;
                order.emplace_back(e.latest->latest.receivedAt, e.latest->latest.id);
            } else {
                order.emplace_back();
            }
            if (round) {
                EXPECT_EQ(listing->roundEntries[k], read->entries[i]) << i;
            }
        }
        if (q->order == RosterOrder::oldest) {
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        } else if (q->order == RosterOrder::newest) {
            EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
        }
    }
}

// What an open round comes to, kept as reports arrive, is what a read of the whole round makes:
// by the whole roster, a 片区 head's part of it, and without one; after every kind of save.
TEST(Rounds, AnOpenRoundKeptIsTheRoundRead) {
    const std::string dir = testing::TempDir() + "open-round-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string error;
    auto rosterRead = parseRoster(
        "学校编号,学校名称,片区,别名\n"
        "A01,第一中学,东区,一中\n"
        "A02,第二中学,东区,\n"
        "B01,实验小学,西区,实小\n"
        "C01,无片区小学,,\n",
        error);
    ASSERT_TRUE(rosterRead) << error;
    const auto whole = std::make_shared<const Roster>(*rosterRead);
    const auto east = std::make_shared<const Roster>(scopedRoster(*whole, {"东区"}));
    auto rangesRead = parseCarrierRanges("203.0.113.0/24 联通", error);
    ASSERT_TRUE(rangesRead) << error;
    const auto ranges = std::make_shared<const CarrierRanges>(*rangesRead);
    // The round before, and the open one, whose deadline has passed: reports in it before the
    // deadline are on time, those saved now late.
    auto roundsRead = parseRounds(
        "轮次,开始,截止\n上一轮,2001-01-01,2001-01-14\n这一轮,2020-01-01,2021-06-30\n", 0, error);
    ASSERT_TRUE(roundsRead) << error;
    const auto rounds = std::make_shared<const std::vector<Round>>(*roundsRead);
    const RoundChoice choice{rounds, 1};

    for (Engine& e : engines(dir, "rounds_open")) {
        SCOPED_TRACE(e.name);
        StoreHandle store = openEmpty(e, error);
        ASSERT_TRUE(store) << error;
        const std::vector<std::string> typed{"一中", "第一中学", "第二中学", "实小",
                                             "无片区小学", "不在名册中学"};
        // A history in the round before and on time in this one, then the rounds kept.
        std::vector<StoredReport> history;
        for (int i = 0; i < 12; ++i) history.push_back(roundReport(typed[i % typed.size()], i));
        ASSERT_TRUE(saveReports(*store, history, error)) << error;
        e.raw->exec("UPDATE reports SET received_at = CASE WHEN id % 2 = 0 THEN "
                    "'2001-01-05T00:00:00.000Z' ELSE '2021-03-01T00:00:00.000Z' END");
        ASSERT_TRUE(keepRounds(*store, {(*rounds)[0].start, (*rounds)[1].start}, error)) << error;

        RoundCache cache;
        const std::shared_ptr<const Roster> rosters[] = {whole, east, nullptr};
        const auto compare = [&](const char* when) {
            for (const auto& roster : rosters) {
                SCOPED_TRACE(std::string(when) + (roster == east ? ", 东区" : roster ? ", roster" : ", no roster"));
                const auto kept = roundFacts(*store, choice, 1, roster, ranges, cache);
                const auto before = roundFacts(*store, choice, 0, roster, ranges, cache);
                const auto read = readRoundFacts(*store, (*rounds)[1], before, roster, *ranges);
                ASSERT_TRUE(kept && read);
                EXPECT_EQ(kept->received, read->received);
                EXPECT_EQ(kept->counts, read->counts);
                EXPECT_EQ(kept->flags, read->flags);
                if (roster) {
                    EXPECT_EQ(kept->entries, read->entries);
                    expectListingsAgree(*store, choice, roster, ranges, cache);
                }
            }
        };
        compare("the round as kept");
        const struct {
            const char* what;
            std::vector<std::string> names;
            int kind;
        } saves[] = {
            {"a school's first report in the round", {"第二中学"}, 1},
            {"a school's other name, newer", {"第一中学"}, 2},
            {"a name off the roster", {"不在名册中学", "新学校"}, 3},
            {"flags mended", {"一中", "实小", "无片区小学"}, 4},
            {"a missing school, and again at once", {"实验小学", "实验小学"}, 5},
        };
        for (const auto& s : saves) {
            ASSERT_NO_FATAL_FAILURE(saveAs(*store, s.names, s.kind));
            compare(s.what);
        }
        const auto counts = roundFacts(*store, choice, 1, whole, ranges, cache)->counts;
        // Every status was met on the way: 实验小学 was missing until it reported, late.
        ASSERT_EQ(counts.areas.size(), 3u);  // 东区, 西区 and the schools without one
        EXPECT_EQ(counts.areas[0].onTime, 2);
        EXPECT_EQ(counts.areas[1].late, 1);
        store.reset();
        if (e.name == "PostgreSQL") e.raw->exec(dropAll);
    }
    std::filesystem::remove_all(dir);
}

// What all of time comes to, kept as names' figures change, is what a read of every school makes,
// and what the overview's completion made from a tally of every school: after every kind of save,
// retention, new rounds, and under another roster (names moved between schools) or carrier table.
TEST(Rounds, AllOfTimeKeptIsARecount) {
    const std::string dir = testing::TempDir() + "all-time-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string error;
    const auto roster = [&](const char* text) {
        auto read = parseRoster(text, error);
        EXPECT_TRUE(read) << error;
        return std::make_shared<const Roster>(read ? *read : Roster{});
    };
    const auto whole = roster(
        "学校编号,学校名称,片区,别名\n"
        "A01,第一中学,东区,一中\n"
        "A02,第二中学,东区,\n"
        "B01,实验小学,西区,实小\n"
        "C01,无片区小学,,\n");
    // 一中 now names the second school, and a name that matched none is an alias.
    const auto moved = roster(
        "学校编号,学校名称,片区,别名\n"
        "A01,第一中学,东区,\n"
        "A02,第二中学,东区,一中\n"
        "B01,实验小学,西区,实小；不在名册中学\n");
    const auto east = std::make_shared<const Roster>(scopedRoster(*whole, {"东区"}));
    const auto carriers = [&](const char* text) {
        auto read = parseCarrierRanges(text, error);
        EXPECT_TRUE(read) << error;
        return std::make_shared<const CarrierRanges>(read ? *read : CarrierRanges{});
    };
    const auto ranges = carriers("203.0.113.0/24 联通");
    const auto otherRanges = carriers("203.0.113.0/25 电信");
    auto roundsRead = parseRounds("轮次,开始,截止\n第一轮,2001-01-01,2001-01-14\n", 0, error);
    ASSERT_TRUE(roundsRead) << error;
    const auto rounds = std::make_shared<const std::vector<Round>>(*roundsRead);

    for (Engine& e : engines(dir, "rounds_all_time")) {
        SCOPED_TRACE(e.name);
        StoreHandle store = openEmpty(e, error);
        ASSERT_TRUE(store) << error;
        const std::vector<std::string> typed{"一中", "第一中学", "第二中学", "实小",
                                             "无片区小学", "不在名册中学"};
        std::vector<StoredReport> history;
        for (int i = 0; i < 12; ++i) history.push_back(roundReport(typed[i % typed.size()], i));
        ASSERT_TRUE(saveReports(*store, history, error)) << error;
        e.raw->exec("UPDATE reports SET received_at = CASE WHEN id % 2 = 0 THEN "
                    "'2001-01-05T00:00:00.000Z' ELSE '2021-03-01T00:00:00.000Z' END");
        ASSERT_TRUE(keepRounds(*store, {(*rounds)[0].start}, error)) << error;

        RoundCache cache;
        const auto unmatched = [](std::vector<UnmatchedName> names) {
            std::vector<std::tuple<std::string, long long, std::string>> out;
            for (const UnmatchedName& n : names) out.emplace_back(n.name, n.reports, n.latestAt);
            std::sort(out.begin(), out.end());
            return out;
        };
        const auto sorted = [](std::vector<std::string> names) {
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto compare = [&](const char* when,
                                 const std::shared_ptr<const CarrierRanges>& table) {
            for (const auto& r : {whole, moved, east, std::shared_ptr<const Roster>()}) {
                SCOPED_TRACE(std::string(when) + (r == east    ? ", 东区"
                                                  : r == moved ? ", names moved"
                                                  : r          ? ", roster"
                                                               : ", no roster"));
                std::unique_lock<std::mutex> held;
                const auto open =
                    allTimeKept(*store, RoundChoice{rounds, std::nullopt}, r, table, cache, held);
                ASSERT_TRUE(open);
                const auto kept = open->facts();
                held.unlock();
                const auto read = readRoundFacts(*store, allOfTime(), nullptr, r, *table);
                ASSERT_TRUE(read);
                EXPECT_EQ(kept->received, read->received);
                EXPECT_EQ(kept->counts, read->counts);
                EXPECT_EQ(kept->flags, read->flags);
                EXPECT_EQ(unmatched(kept->unmatched), unmatched(read->unmatched));
                EXPECT_EQ(sorted(kept->named), sorted(read->named));
                if (!r) {
                    // The school view's pages without a roster, in either order, as the store
                    // orders every school, by a flag and by a part of a name too.
                    std::unique_lock<std::mutex> guard;
                    const auto names = allTimeKept(*store, RoundChoice{rounds, std::nullopt},
                                                   nullptr, table, cache, guard);
                    ASSERT_TRUE(names);
                    for (const bool oldest : {false, true})
                        for (const auto& [flag, text] :
                             {std::pair<std::string_view, std::string>{"", ""},
                              {"", "中学"},
                              {flagNames[7], ""}}) {
                            SCOPED_TRACE(std::string(flag) + "/" + text + (oldest ? "/oldest" : ""));
                            // By each latest report's time and id (this test moved the reports'
                            // times under the summary, which the store's own order reads).
                            std::vector<std::tuple<std::string, long long, std::string>> rows;
                            SchoolFilter filter;
                            filter.text = text;
                            ASSERT_TRUE(eachSchool(*store, filter, oldest, [&](const SchoolRow& row) {
                                const std::string& name = row.latest.report.fields[ReportField::school];
                                const auto& flags = read->flags.byName.at(name);
                                if (flag.empty() ||
                                    std::find(flags.begin(), flags.end(), flag) != flags.end())
                                    rows.emplace_back(row.latest.receivedAt, row.latest.id, name);
                                return true;
                            }));
                            std::sort(rows.begin(), rows.end());
                            if (!oldest) std::reverse(rows.begin(), rows.end());
                            std::vector<std::string> expected;
                            for (const auto& row : rows) expected.push_back(std::get<2>(row));
                            std::size_t total = 0;
                            EXPECT_EQ(names->namesWith(flag, text, oldest), expected);
                            const auto page = names->namesWith(flag, text, oldest, 1, 2, &total);
                            EXPECT_EQ(total, expected.size());
                            EXPECT_EQ(page, std::vector<std::string>(
                                                expected.begin() + std::min<std::size_t>(1, expected.size()),
                                                expected.begin() + std::min<std::size_t>(3, expected.size())));
                        }
                    continue;
                }
                EXPECT_EQ(kept->entries, read->entries);
                expectListingsAgree(*store, RoundChoice{rounds, std::nullopt}, r, table, cache);
                const auto everySchool = rosterRound(*store, *r, allOfTime(), nullptr, *table);
                ASSERT_TRUE(everySchool);
                const RosterTally* tally = &everySchool->tally;
                const Completion a = completionOf(
                                     kept->counts,
                                     static_cast<long long>(kept->unmatched.size()), *r),
                                 b = completionOf(*tally);
                EXPECT_EQ(std::tie(a.schools, a.reported, a.unmatched),
                          std::tie(b.schools, b.reported, b.unmatched));
                ASSERT_EQ(a.areas.size(), b.areas.size());
                for (std::size_t i = 0; i < a.areas.size(); ++i)
                    EXPECT_EQ(std::tie(a.areas[i].area, a.areas[i].reported, a.areas[i].missing),
                              std::tie(b.areas[i].area, b.areas[i].reported, b.areas[i].missing));
                // A roster school's names, as its own page reads them.
                for (std::size_t i = 0; i < r->schools.size(); ++i) {
                    const auto names = rosterSchoolNames(
                        *store, RoundChoice{rounds, std::nullopt}, r, table, cache, i);
                    ASSERT_TRUE(names);
                    EXPECT_EQ(sorted(*names), sorted(tally->schools[i].reportedAs));
                }
            }
        };
        compare("as kept", ranges);
        const struct {
            const char* what;
            std::vector<std::string> names;
            int kind;
        } saves[] = {
            {"a school's other name, newer", {"第一中学"}, 2},
            {"a name off the roster, and a new one", {"不在名册中学", "新学校"}, 3},
            {"flags mended", {"一中", "实小", "无片区小学"}, 4},
            {"a school's first report, and again at once", {"第二中学", "第二中学"}, 5},
        };
        for (const auto& s : saves) {
            ASSERT_NO_FATAL_FAILURE(saveAs(*store, s.names, s.kind));
            compare(s.what, ranges);
        }
        // Retention takes reports from under names whose latest stays: counts and first
        // reports change with no new latest report.
        ASSERT_GT(deleteOldReports(*store, "2010-01-01T00:00:00.000Z", 1000, error), 0) << error;
        compare("after retention", ranges);
        ASSERT_TRUE(keepRounds(*store, {(*rounds)[0].start, s2020}, error)) << error;
        compare("after new rounds", ranges);
        compare("by another carrier table", otherRanges);
        if (e.name == "PostgreSQL") {
            // A mark past every transaction of the database was made on another one (a copy
            // restored under a running collector): what is kept is read again.
            {
                std::unique_lock<std::mutex> guard;
                const auto kept = allTimeKept(*store, RoundChoice{rounds, std::nullopt}, whole,
                                              ranges, cache, guard);
                ASSERT_TRUE(kept);
                kept->mark = kept->mark.substr(0, kept->mark.find('/')) + "/999999999999";
            }
            ASSERT_TRUE(saveReports(*store, {roundReport("第二中学", 6)}, error)) << error;
            compare("after a mark from another database", ranges);
        }
        store.reset();
        if (e.name == "PostgreSQL") e.raw->exec(dropAll);
    }
    std::filesystem::remove_all(dir);
}

// On PostgreSQL, a save on another connection while the rounds change waits for them, and its
// report is counted under the new rounds.
TEST(Rounds, SaveWaitsWhileRoundsChangeOnPostgreSQL) {
    const auto found = postgresUrl("rounds_save_waits");
    if (!found) GTEST_SKIP() << "NETCHECK_TEST_POSTGRES_URL is not set";
    const char* url = found->c_str();
    RawPostgres(url).exec(dropAll);
    std::string error;
    StoreHandle changer = openStore(url, error), writer = openStore(url, error);
    ASSERT_TRUE(changer && writer) << error;
    ASSERT_TRUE(keepRounds(*changer, {s2001}, error)) << error;
    ASSERT_TRUE(saveReports(*writer, {report("一中", "联通")}, error)) << error;

    // A row lock of the test's own holds the change half-way, once it has the reports.
    RawPostgres holder(url), watcher(url);
    holder.exec("BEGIN; SELECT start FROM rounds FOR UPDATE");
    const auto until = [&](const std::string& sql) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (watcher.rows(sql).front().front() == "0") {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    const std::string onReports =
        "SELECT count(*) FROM pg_locks AS l JOIN pg_class AS c ON c.oid = l.relation WHERE "
        "c.relname = 'reports' AND l.database = (SELECT oid FROM pg_database WHERE datname = "
        "current_database()) AND ";
    std::atomic<bool> changed{false}, saved{false}, saveDone{false};
    std::thread change([&] {
        std::string e;
        changed = keepRounds(*changer, {s2001, s2020}, e);
    });
    EXPECT_TRUE(until(onReports + "l.mode = 'ShareRowExclusiveLock' AND l.granted"));
    std::thread save([&] {
        std::string e;
        saved = saveReports(*writer, {report("二中", "联通"), report("一中", "")}, e);
        saveDone = true;
    });
    EXPECT_TRUE(until(onReports + "NOT l.granted"));
    EXPECT_FALSE(saveDone);
    holder.exec("COMMIT");
    change.join();
    save.join();
    EXPECT_TRUE(changed);
    EXPECT_TRUE(saved);
    EXPECT_EQ(keptRounds(watcher), roundsFromReports(watcher, {s2001, s2020}));
    changer.reset();
    writer.reset();
    watcher.exec(dropAll);
}

}  // namespace
}  // namespace netcheck::collector
