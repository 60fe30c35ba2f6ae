// What the dashboard's slow reads must not hold up, on both databases: the readiness probe,
// which reads on a connection of its own.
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

}  // namespace
}  // namespace netcheck::collector
