// The rounds' figures the store keeps stay what the reports received in each round say, through
// saves, every kind of change of the rounds, and retention, on both databases; and a save on
// PostgreSQL waits while the rounds change.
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
        if (e.name == "PostgreSQL") {
            RawPostgres(e.url).exec(dropAll);
            e.raw = std::make_unique<RawPostgres>(e.url);
        }
        std::string error;
        StoreHandle store = openStore(e.url, error);
        ASSERT_TRUE(store) << error;
        if (!e.raw) e.raw = std::make_unique<RawSqlite>(e.url.substr(7));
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
