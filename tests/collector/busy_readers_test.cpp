// What the dashboard's slow reads must not hold up, on both databases: the readiness probe,
// which reads on a connection of its own, and the writer's commits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "routes.h"
#include "server/readiness.h"
#include "store/store.h"
#include "store/store_pool.h"
#include "store_fixture.h"

namespace netcheck::collector {
namespace {

using namespace store_test;
using namespace std::chrono_literals;

// Whether `done` comes true within ten seconds, asked every 10 ms.
bool within10s(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string folder(const std::string& name) {
    const std::string dir = testing::TempDir() + name + "-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

HttpResponse ready(Readiness& r) {
    return readyAnswer(r, Readiness::Clock::now());
}

// A pool with no reader threads and its queue of reads full: every dashboard reader is
// taken, and a read queued behind them would never run.
TEST(ReadinessProbe, AnswersWhileNoReaderIsFree) {
    const std::string dir = folder("probe-busy");
    for (Engine& e : engines(dir, "probe_busy_readers")) {
        SCOPED_TRACE(e.name);
        std::string error;
        StoreHandle store = openEmpty(e, error);
        ASSERT_TRUE(store) << error;
        StorePool pool({}, {}, 1);
        ASSERT_TRUE(pool.read([](Store&) {}));
        ASSERT_FALSE(pool.read([](Store&) {}));
        Readiness readiness;
        {
            ReadinessProbe probe(std::move(store), pool, readiness);
            EXPECT_TRUE(within10s([&] { return ready(readiness).status == 200; }))
                << ready(readiness).body;
            EXPECT_EQ(ready(readiness).body, "ready\n");
            if (e.name == "SQLite") {
                // Its own connection still sees the file it opened go, as the writer does.
                const std::string path = e.url.substr(7);
                std::filesystem::remove(path);
                EXPECT_TRUE(within10s([&] { return ready(readiness).status == 503; }));
                EXPECT_EQ(ready(readiness).body,
                          "not ready: the database has not answered a read within 1 s: the "
                          "database file " +
                              path + " is no longer there\n");
            }
        }
        pool.stop();
        if (e.name == "PostgreSQL") e.raw->exec(dropAll);
    }
    std::filesystem::remove_all(dir);
}

// The server ends the probe's connection (as a restart or an idle-connection reaper does): the
// probe makes it again and goes on answering.
TEST(ReadinessProbe, ItsConnectionIsMadeAgainAfterTheServerEndedIt) {
    const auto url = postgresUrl("probe_reconnect");
    if (!url) GTEST_SKIP() << "no PostgreSQL (NETCHECK_TEST_POSTGRES_URL)";
    RawPostgres raw(*url);
    raw.exec(dropAll);
    const std::string name = "netcheck_probe_" + std::to_string(::getpid());
    const std::string backend =
        "SELECT pid FROM pg_stat_activity WHERE application_name = '" + name + "'";
    std::string error;
    StoreHandle store = openStore(*url + "&application_name=" + name, error);
    ASSERT_TRUE(store) << error;
    StorePool pool({}, {}, 1);
    Readiness readiness;
    {
        ReadinessProbe probe(std::move(store), pool, readiness);
        ASSERT_TRUE(within10s([&] { return ready(readiness).status == 200; }));
        const Rows before = raw.rows(backend);
        ASSERT_EQ(before.size(), 1u);
        raw.exec("SELECT pg_terminate_backend(pid) FROM (" + backend + ") AS probe");
        const auto ended = Readiness::Clock::now().time_since_epoch().count();
        // A read that answered since then did so on a connection of the probe's made anew.
        EXPECT_TRUE(within10s([&] { return readiness.answeredAt.load() > ended; }));
        const Rows after = raw.rows(backend);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_NE(after[0][0], before[0][0]);
        EXPECT_EQ(ready(readiness).body, "ready\n");
    }
    pool.stop();
    raw.exec(dropAll);
}

// A read transaction held open the whole time, as the longest view's: its snapshot stays what
// it was, while the writer commits batch after batch beside it (on SQLite enough that the
// writer folds the summary and the log passes its checkpoint size, though the checkpoint
// cannot get past the read until it ends).
TEST(BusyReaders, ALongReadNeverHoldsUpACommit) {
    const std::string dir = folder("long-read");
    for (Engine& e : engines(dir, "long_read_commits")) {
        SCOPED_TRACE(e.name);
        const bool sqlite = e.name == "SQLite";
        std::string error;
        StoreHandle writer = openEmpty(e, error);
        ASSERT_TRUE(writer) << error;
        ASSERT_TRUE(saveReports(*writer, {report("一中", "联通"), report("二中", "")}, error))
            << error;
        const std::string counted = "SELECT count(*) FROM reports";
        e.raw->exec(sqlite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ");
        e.raw->exec("SELECT count(*) FROM school_summary");  // the tables the writer updates too
        const Rows held = e.raw->rows(counted);
        ASSERT_EQ(held, (Rows{{"2"}}));

        const int batches = sqlite ? 10 : 2, perBatch = sqlite ? 500 : 50;
        for (int b = 0; b < batches; ++b) {
            std::vector<StoredReport> reports;
            for (int i = 0; i < perBatch; ++i) {
                reports.push_back(report("校" + std::to_string(b * perBatch + i), "电信"));
                reports.back().fields[ReportField::routes] = std::string(1000, 'r');
            }
            EXPECT_TRUE(saveReports(*writer, reports, error)) << "batch " << b << ": " << error;
        }
        EXPECT_EQ(e.raw->rows(counted), held);  // the read still sees its own moment
        std::unique_ptr<RawSqlite> other;
        if (sqlite) {
            // What a checkpoint can do meanwhile: not all of the log (busy, log, checkpointed).
            other = std::make_unique<RawSqlite>(e.url.substr(7));
            const Rows log = other->rows("PRAGMA wal_checkpoint(PASSIVE)");
            ASSERT_EQ(log.size(), 1u);
            EXPECT_LT(std::stoll(log[0][2]), std::stoll(log[0][1]));
        }
        e.raw->exec("COMMIT");
        if (sqlite) {
            const Rows log = other->rows("PRAGMA wal_checkpoint(PASSIVE)");
            EXPECT_EQ(log[0][2], log[0][1]);  // with the read ended, all of it
        }
        EXPECT_EQ(countReports(*writer), 2 + batches * perBatch);
        writer.reset();
        if (!sqlite) e.raw->exec(dropAll);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace netcheck::collector
