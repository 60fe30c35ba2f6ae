// The dashboard's summary stays what the reports say, through every kind of write, on both
// databases: compared, after each step, with a full grouping of the reports themselves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "store/retention.h"
#include "store/store.h"
#include "store_fixture.h"

namespace netcheck::collector {
namespace {

using namespace store_test;

// The quarter of an hour of a stored time, worked out here on its own.
std::string quarterOf(const std::string& at) {
    const int minute = std::stoi(at.substr(14, 2)) / 15 * 15;
    return at.substr(0, 14) + (minute < 10 ? "0" : "") + std::to_string(minute);
}

// The summary as the store keeps it, and as the reports say it should be.
struct Summary {
    std::map<std::string, std::vector<std::string>> schools;
    std::map<std::string, long long> carriers, quarters;
    bool operator==(const Summary&) const = default;
};

Summary kept(Raw& db) {
    Summary s;
    for (auto& r : db.rows("SELECT school, latest_id, latest_at, first_id, first_at, reports "
                           "FROM school_summary"))
        s.schools[r[0]] = {r.begin() + 1, r.end()};
    for (auto& r : db.rows("SELECT carriers, sum(reports) FROM carrier_counts GROUP BY carriers"))
        if (std::stoll(r[1]) != 0) s.carriers[r[0]] = std::stoll(r[1]);
    for (auto& r : db.rows("SELECT period, sum(reports) FROM period_counts GROUP BY period"))
        if (std::stoll(r[1]) != 0) s.quarters[r[0]] = std::stoll(r[1]);
    return s;
}

Summary fromReports(Raw& db) {
    Summary s;
    for (auto& r : db.rows("SELECT s.school, s.latest_id, l.received_at, s.first_id, "
                           "f.received_at, s.reports FROM (SELECT school, max(id) AS latest_id, "
                           "min(id) AS first_id, count(*) AS reports FROM reports GROUP BY "
                           "school) AS s JOIN reports AS l ON l.id = s.latest_id JOIN reports "
                           "AS f ON f.id = s.first_id"))
        s.schools[r[0]] = {r.begin() + 1, r.end()};
    for (auto& r : db.rows("SELECT carriers, received_at FROM reports")) {
        ++s.carriers[r[0]];
        ++s.quarters[quarterOf(r[1])];
    }
    return s;
}

TEST(Summary, EqualsTheReportsAfterEveryWrite) {
    const std::string dir = testing::TempDir() + "summary-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    for (Engine& e : engines(dir, "summary_every_write")) {
        SCOPED_TRACE(e.name);
        std::string error;
        StoreHandle store = openEmpty(e, error);
        ASSERT_TRUE(store) << error;
        e.raw->exec(e.refuseSchool);
        const auto save = [&](std::vector<StoredReport> reports) {
            std::string ignored;
            return saveReports(*store, reports, ignored);
        };
        // The summary as a read finds it: on SQLite, a read first folds in what the writes
        // gathered beside it.
        const auto same = [&](const char* after) {
            countSchools(*store, {});
            EXPECT_EQ(kept(*e.raw), fromReports(*e.raw)) << "after " << after;
        };

        EXPECT_TRUE(save({report("一中", "联通"), report("二中", "")}));
        same("two new schools");
        EXPECT_TRUE(
            save({report("一中", "电信"), report("三中", "联通,移动"), report("一中", "联通")}));
        same("known and new schools in one batch");
        // SQLite takes a batch whole or not at all; PostgreSQL each report alone. Either way a
        // report is never kept without its summary.
        EXPECT_FALSE(save({report("四中", "联通"), report("refused", "联通"), report("五中", "")}));
        same("a batch that failed half-way");
        EXPECT_EQ(e.raw->rows("SELECT 1 FROM reports WHERE school = 'refused'").size(), 0u);

        // Retention with a cut past everything: all but each school's latest, two at a time.
        long long deleted = 0, n;
        while ((n = deleteOldReports(*store, "9999-12-31T00:00:00.000Z", 2, error)) > 0) {
            EXPECT_LE(n, 2);
            deleted += n;
            same("a batch of retention");
        }
        EXPECT_EQ(n, 0) << error;
        const std::size_t schools = e.raw->rows("SELECT DISTINCT school FROM reports").size();
        EXPECT_EQ(e.raw->rows("SELECT id FROM reports").size(), schools);
        EXPECT_GT(deleted, 0);
        EXPECT_EQ(deleteOldReports(*store, "2000-01-01T00:00:00.000Z", 2, error), 0);
        EXPECT_TRUE(save({report("一中", "移动"), report("六中", "联通")}));
        same("reports after retention");
        // More schools than the writer gathers before it folds them in itself.
        for (int batch = 0; batch < 10; ++batch) {
            std::vector<StoredReport> reports;
            for (int i = 0; i < 500; ++i)
                reports.push_back(report("校" + std::to_string((batch * 500 + i) % 4500), ""));
            EXPECT_TRUE(save(reports));
        }
        same("batches of many schools");
        EXPECT_EQ(countReports(*store),
                  static_cast<long long>(e.raw->rows("SELECT id FROM reports").size()));

        // A database of before the summary: made again from the reports when it is opened,
        // whatever changes were still gathered for the summary that went.
        EXPECT_TRUE(save({report("一中", "移动"), report("七中", "")}));
        store.reset();
        e.raw->exec(
            "DROP TABLE school_summary; DROP TABLE carrier_counts; DROP TABLE period_counts");
        store = openStore(e.url, error);
        ASSERT_TRUE(store) << error;
        same("the summary made again at open");
        store.reset();
        if (e.name == "PostgreSQL") e.raw->exec(dropAll);
    }
    std::filesystem::remove_all(dir);
}

// Retention's batches give way to the writers: a pause no writer's retry can miss, and a batch
// that stays short of the second a report waits for the database.
TEST(Retention, BatchesPacedByTheirTime) {
    using std::chrono::milliseconds;
    const struct {
        int batch;
        milliseconds took;
        int next;
        milliseconds pause;
    } cases[] = {
        {500, milliseconds(5), 500, milliseconds(150)},    // quick: as large as it gets
        {500, milliseconds(100), 500, milliseconds(150)},  // the pause outlasts a writer's sleep
        {500, milliseconds(400), 250, milliseconds(400)},  // slow: halved, and as long a pause
        {40, milliseconds(900), 20, milliseconds(900)},    // never below twenty
        {20, milliseconds(2000), 20, milliseconds(2000)},
        {20, milliseconds(10), 40, milliseconds(150)},  // the machine is quiet again
        {300, milliseconds(59), 500, milliseconds(150)},
        {250, milliseconds(250), 250, milliseconds(250)},
    };
    for (const auto& c : cases) {
        const RetentionPace pace = paceAfter(c.batch, c.took);
        EXPECT_EQ(pace.batch, c.next) << c.batch << " in " << c.took.count() << " ms";
        EXPECT_EQ(pace.pause, c.pause) << c.batch << " in " << c.took.count() << " ms";
    }
}

}  // namespace
}  // namespace netcheck::collector
