// The dashboard's accounts, their sessions and the audit log, on both databases: accounts kept
// as given, sessions that end with a new password or with disabling, tokens found only for
// enabled accounts, the audit log read in keyset pages, a sessions table of an earlier version
// upgraded at open, and retention leaving the audit log alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include "store/store.h"
#include "store_fixture.h"

namespace netcheck::collector {
namespace {

using namespace store_test;

// Runs `check` on a store of each database, new for the test (a PostgreSQL schema of its
// own), with the test's own connection beside it; `before` is run on that connection first,
// before the store opens the database.
void onEachStore(const std::string& name, const std::function<void(Store&, Raw&)>& check,
                 const std::function<void(Raw&)>& before = nullptr) {
    // The process id keeps runs going on side by side apart. An id can come round again, so a
    // directory left by an earlier run is removed first: on SQLite nothing drops tables, and the
    // fresh directory is what makes the database empty.
    const std::string dir = testing::TempDir() + name + "-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (Engine& e : engines(dir, name)) {
        SCOPED_TRACE(e.name);
        // The test's connection opens before the store, so that `before` can lay out tables for
        // the store to find. Dropping first matters as well as dropping afterwards: a run stopped
        // half-way leaves its tables in the schema.
        if (e.name == "PostgreSQL") {
            e.raw = std::make_unique<RawPostgres>(e.url);
            e.raw->exec(dropAll);
        } else {
            // The url is "sqlite:" and a path; cutting its 7 characters leaves the path, and
            // opening it creates the file when it is not there.
            e.raw = std::make_unique<RawSqlite>(e.url.substr(7));
        }
        // Left out, `before` is an empty function, and calling one throws.
        if (before) before(*e.raw);
        std::string error;
        StoreHandle store = openStore(e.url, error);
        // A fatal failure here returns from this function, so the databases still to come are not
        // tried.
        ASSERT_TRUE(store) << error;
        // A fatal failure inside `check` ends only that callback: the clean-up below still runs,
        // and the next database gets its turn.
        check(*store, *e.raw);
        // The store goes before its tables do, as PostgreSQL makes a DROP TABLE wait for any
        // transaction still using the table.
        store.reset();
        if (e.name == "PostgreSQL") e.raw->exec(dropAll);
    }
    // The engines, and with them the test's SQLite connection, last only as long as the loop, so
    // the file is closed by the time its directory is removed.
    std::filesystem::remove_all(dir);
}

// A tuple of references, compared by value and in this order. It must not outlive the entry it was
// made from, so it is used within one expression.
auto fields(const AuditEntry& e) {
    return std::tie(e.id, e.at, e.account, e.action, e.detail, e.client);
}

auto fields(const Account& a) {
    return std::tie(a.name, a.role, a.areas, a.passwordHash, a.tokenDigest, a.disabled, a.createdAt,
                    a.lastSignInAt);
}

// The hash is made from the name alone: two names never share one, and a second call with the same
// name gives the same hash again. Later tests use that to get back the hash an account was added
// with.
Account account(const std::string& name, Role role, std::vector<std::string> areas = {}) {
    Account a;
    a.name = name;
    a.role = role;
    a.areas = std::move(areas);
    a.passwordHash = "$argon2id$v=19$m=65536,t=2,p=1$" + name;
    a.createdAt = 1'700'000'000;
    return a;
}

// A fixed time handed to each call in place of the clock, so that an expiry can be checked exactly
// at its boundary.
constexpr long long now = 1'800'000'000;

TEST(Accounts, KeptAsGivenAndNeverOverwritten) {
    onEachStore("accounts_kept", [](Store& store, Raw&) {
        // The first area has a comma inside it, the third quotes and a backslash. Three areas must
        // come back, not four, which a list joined with bare commas would not give.
        Account area = account("王老师", Role::area, {"城东,城西片区", "北片区", "\"引\\号\""});
        area.tokenDigest = "d1";
        Account admin = account("zhang", Role::admin);
        // Neither this account nor the admin has areas or a token: an empty list must come back
        // empty, and two empty digests must not count as the same token used twice.
        Account off = account("空", Role::area);
        off.disabled = true;
        for (const Account* a : {&area, &admin, &off})
            EXPECT_EQ(addAccount(store, *a), AccountChange::done) << a->name;

        // Starts as true, so that the check below shows a successful search clearing it.
        bool failed = true;
        const auto found = findAccount(store, "王老师", failed);
        EXPECT_FALSE(failed);
        ASSERT_TRUE(found);
        EXPECT_EQ(fields(*found), fields(area));
        // The beginning of a name is not a match, and finding nothing is not a failure: only
        // `failed` tells the two apart.
        EXPECT_FALSE(findAccount(store, "王", failed));
        EXPECT_FALSE(failed);

        // By the names' bytes: "zhang", then 王 (E7 8E 8B) before 空 (E7 A9 BA).
        const auto all = listAccounts(store);
        // "zhang" begins with byte 7A, below E7, so it leads. SQLite compares text by bytes unless
        // told otherwise, PostgreSQL by the database's collation, and this order has to hold on
        // both.
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 3u);
        EXPECT_EQ(fields((*all)[0]), fields(admin));
        EXPECT_EQ(fields((*all)[1]), fields(area));
        EXPECT_EQ(fields((*all)[2]), fields(off));

        // Differs from the stored account in role, areas and token, so a partial overwrite would
        // show in the comparison after it.
        Account again = account("王老师", Role::admin);
        EXPECT_EQ(addAccount(store, again), AccountChange::exists);
        EXPECT_EQ(fields(*findAccount(store, "王老师", failed)), fields(area));
        // Refused as a failure, not as a duplicate. An empty name is what a session of the token
        // file carries, so no account may have it.
        EXPECT_EQ(addAccount(store, account("", Role::admin)), AccountChange::failed);

        EXPECT_TRUE(noteSignIn(store, "zhang", now));
        EXPECT_EQ(findAccount(store, "zhang", failed)->lastSignInAt, now);

        // Each change is tried on a name that has no account. An update that touches no row is no
        // error to the database, yet it must be told apart from one that was done.
        const std::vector<std::pair<const char*, std::function<AccountChange()>>> changes{
            {"setPassword", [&] { return setPassword(store, "李", "h"); }},
            {"disable", [&] { return setDisabled(store, "李", true); }},
            {"enable", [&] { return setDisabled(store, "李", false); }},
            {"setTokenDigest", [&] { return setTokenDigest(store, "李", "d9"); }},
        };
        for (const auto& [what, change] : changes)
            EXPECT_EQ(change(), AccountChange::missing) << what;
        EXPECT_FALSE(noteSignIn(store, "李", now));
        // None of the changes above may have created the account on the way.
        EXPECT_FALSE(findAccount(store, "李", failed));
    });
}

TEST(Accounts, SessionsEndWithANewPasswordAndWithDisabling) {
    onEachStore("accounts_sessions", [](Store& store, Raw&) {
        ASSERT_EQ(addAccount(store, account("李老师", Role::area, {"南片区"})),
                  AccountChange::done);
        ASSERT_EQ(addAccount(store, account("赵老师", Role::admin)), AccountChange::done);
        // The digest passed here does not matter to a session of a named account, which is held
        // against that account's password hash. "(none)" stands for no session, because an empty
        // name is a valid answer.
        const auto signedIn = [&](const std::string& id) -> std::string {
            const auto a = sessionAccount(store, id, "current token", now);
            return a ? a->name : "(none)";
        };
        // A session holds the password hash the sign-in checked: the account's at the time.
        const auto begin = [&](const std::string& id, const std::string& name) {
            // For a name without an account the session is still added, with an empty hash;
            // whether it counts is decided when it is looked up.
            bool failed = false;
            const auto a = findAccount(store, name, failed);
            EXPECT_TRUE(addSession(store, id, a ? a->passwordHash : "", name, now + 3600, now));
        };
        begin("s1", "李老师");
        begin("other", "赵老师");
        EXPECT_EQ(signedIn("s1"), "李老师");
        EXPECT_EQ(sessionAccount(store, "s1", "", now)->areas, std::vector<std::string>{"南片区"});

        EXPECT_EQ(setPassword(store, "李老师", "new hash"), AccountChange::done);
        EXPECT_EQ(signedIn("s1"), "(none)");
        // A sign-in that checked the old password while it changed makes a session too late
        // for the change to end it: it never counts.
        EXPECT_TRUE(addSession(store, "raced", account("李老师", Role::area).passwordHash, "李老师",
                               now + 3600, now));
        EXPECT_EQ(signedIn("raced"), "(none)");
        bool failed = false;
        EXPECT_EQ(findAccount(store, "李老师", failed)->passwordHash, "new hash");

        // `begin` reads the account afresh, so this session holds "new hash" and counts.
        begin("s2", "李老师");
        EXPECT_EQ(signedIn("s2"), "李老师");
        EXPECT_EQ(setDisabled(store, "李老师", true), AccountChange::done);
        EXPECT_EQ(signedIn("s2"), "(none)");
        begin("while-disabled", "李老师");  // made by a sign-in that raced the disabling
        // Enabling leaves the password hash alone, so s2 and while-disabled both still hold the
        // current one. Comparing hashes would therefore let them back in; disabling has to end
        // them for good.
        EXPECT_EQ(setDisabled(store, "李老师", false), AccountChange::done);
        EXPECT_EQ(signedIn("s2"), "(none)");
        EXPECT_EQ(signedIn("while-disabled"), "(none)");
        begin("s3", "李老师");
        EXPECT_EQ(signedIn("s3"), "李老师");

        // Another account's session outlives both changes; one of no account never counts.
        EXPECT_EQ(signedIn("other"), "赵老师");
        begin("ghost", "钱老师");
        EXPECT_EQ(signedIn("ghost"), "(none)");

        // The token file's session holds its token's digest, and ends with another token.
        EXPECT_TRUE(addSession(store, "file", "token A", "", now + 3600, now));
        const auto admin = sessionAccount(store, "file", "token A", now);
        ASSERT_TRUE(admin);
        EXPECT_EQ(admin->name, "");
        EXPECT_EQ(admin->role, Role::admin);
        EXPECT_FALSE(sessionAccount(store, "file", "token B", now));

        // A session is good until its expiry, not at it.
        EXPECT_TRUE(addSession(store, "short", "token A", "", now + 10, now));
        EXPECT_TRUE(sessionAccount(store, "short", "token A", now + 9));
        EXPECT_FALSE(sessionAccount(store, "short", "token A", now + 10));
        // The same boundary for an account's session: `begin` gave s3 an expiry of now + 3600.
        EXPECT_FALSE(sessionAccount(store, "s3", "", now + 3600));

        // At `now` s3 has not expired, so its absence afterwards comes from the removal.
        EXPECT_TRUE(removeSession(store, "s3"));
        EXPECT_EQ(signedIn("s3"), "(none)");
    });
}

TEST(Accounts, TokenFindsOnlyAnEnabledAccount) {
    onEachStore("accounts_tokens", [](Store& store, Raw&) {
        Account a = account("甲", Role::admin);
        a.tokenDigest = "d1";
        ASSERT_EQ(addAccount(store, a), AccountChange::done);
        ASSERT_EQ(addAccount(store, account("乙", Role::area)), AccountChange::done);
        ASSERT_EQ(addAccount(store, account("丙", Role::area)), AccountChange::done);
        const auto holder = [&](const std::string& digest) -> std::string {
            const auto found = accountByToken(store, digest);
            return found ? found->name : "(none)";
        };
        EXPECT_EQ(holder("d1"), "甲");
        // 乙 and 丙 both have an empty digest at this point, so a plain comparison would find one of
        // them for a request without a token.
        EXPECT_EQ(holder(""), "(none)");
        EXPECT_EQ(setDisabled(store, "甲", true), AccountChange::done);
        EXPECT_EQ(holder("d1"), "(none)");
        EXPECT_EQ(setDisabled(store, "甲", false), AccountChange::done);
        // Unlike sessions, the token outlasts disabling: it works again with no new digest set.
        EXPECT_EQ(holder("d1"), "甲");

        EXPECT_EQ(setTokenDigest(store, "甲", "d2"), AccountChange::done);
        EXPECT_EQ(holder("d1"), "(none)");
        EXPECT_EQ(holder("d2"), "甲");
        // 甲 holds d2, and one digest can lead to one account only. The refusal leaves 乙 free to
        // take d3 next.
        EXPECT_EQ(setTokenDigest(store, "乙", "d2"), AccountChange::failed);
        EXPECT_EQ(setTokenDigest(store, "乙", "d3"), AccountChange::done);
        EXPECT_EQ(holder("d3"), "乙");

        // An empty digest takes the token away; 甲 then joins 丙 in having none, and the empty
        // digest must still find nobody.
        EXPECT_EQ(setTokenDigest(store, "甲", ""), AccountChange::done);
        EXPECT_EQ(holder("d2"), "(none)");
        EXPECT_EQ(holder(""), "(none)");
        bool failed = false;
        EXPECT_EQ(findAccount(store, "甲", failed)->tokenDigest, "");
    });
}

TEST(Audit, ReadInKeysetPagesByAccountAndAction) {
    onEachStore("audit_pages", [](Store& store, Raw&) {
        // Entry i is (account, action); ids are the store's.
        const std::vector<std::pair<std::string, std::string>> added{
            {"王老师", "登录"}, {"admin", "新建账户"}, {"王老师", "导出"}, {"admin", "登录"},
            {"王老师", "登录"}, {"", "轮换令牌"},      {"admin", "登录"},
        };
        // The id passed is 0, since the store gives its own. The day is i + 1 after a written
        // zero, which makes proper dates for up to nine entries.
        for (std::size_t i = 0; i < added.size(); ++i)
            ASSERT_TRUE(addAudit(
                store, {0, "2030-01-0" + std::to_string(i + 1) + "T00:00:00.000Z", added[i].first,
                        added[i].second, "详情 " + std::to_string(i), "192.0.2.7"}));
        // Empty strings filter nothing, and the largest id as the bound starts the page at the
        // newest entry.
        const auto all = auditEntries(store, {"", "", std::numeric_limits<long long>::max(), 100});
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), added.size());
        for (std::size_t i = 0; i < all->size(); ++i) {
            const AuditEntry& e = (*all)[all->size() - 1 - i];  // newest first
            EXPECT_EQ(std::tie(e.account, e.action), std::tie(added[i].first, added[i].second));
            EXPECT_EQ(e.detail, "详情 " + std::to_string(i));
            EXPECT_EQ(e.client, "192.0.2.7");
            // Position size - i holds entry i - 1: with seven entries, entry 1 is at 5 and entry 0
            // at 6. For i = 0 it would be past the end. Ids must rise strictly, or pages bounded
            // by id would skip or repeat entries.
            if (i > 0) {
                EXPECT_GT(e.id, (*all)[all->size() - i].id);
            }
        }
        // Turns an entry's number in `added` into the store's id; idOf(6) is the first of `all`.
        // It holds as long as no entry is added after that read.
        const auto idOf = [&](std::size_t i) { return (*all)[all->size() - 1 - i].id; };

        struct Case {
            std::string account, action;
            std::optional<std::size_t> before;  // the entry the page starts before
            int limit;
            std::vector<std::size_t> expected;  // entries, newest first
        };
        // The entry a page starts before is left out of it. 王老师 has entries 0, 2 and 4: a page of
        // two gives 4 and 2, and the next, before 2, gives 0. For 登录, at 0, 3, 4 and 6, the page
        // before 4 is 3 and 0. A limit of 0 means no entries, not all of them.
        const std::vector<Case> cases{
            {"", "", std::nullopt, 3, {6, 5, 4}},
            {"", "", 4, 3, {3, 2, 1}},
            {"", "", 1, 3, {0}},
            {"", "", 0, 3, {}},
            {"王老师", "", std::nullopt, 2, {4, 2}},
            {"王老师", "", 2, 2, {0}},
            {"", "登录", std::nullopt, 10, {6, 4, 3, 0}},
            {"", "登录", 4, 2, {3, 0}},
            {"admin", "登录", std::nullopt, 10, {6, 3}},
            {"admin", "登录", 3, 10, {}},
            {"王老师", "轮换令牌", std::nullopt, 10, {}},
            {"nobody", "", std::nullopt, 10, {}},
            {"", "", std::nullopt, 0, {}},
        };
        for (const Case& c : cases) {
            const AuditFilter filter{
                c.account, c.action,
                c.before ? idOf(*c.before) : std::numeric_limits<long long>::max(), c.limit};
            const auto page = auditEntries(store, filter);
            ASSERT_TRUE(page);
            // Compared as lists of ids, so the order and the length of a page count too.
            std::vector<long long> ids, expected;
            for (const AuditEntry& e : *page) ids.push_back(e.id);
            for (std::size_t i : c.expected) expected.push_back(idOf(i));
            EXPECT_EQ(ids, expected)
                << c.account << " " << c.action << " before "
                << (c.before ? std::to_string(*c.before) : "none") << " limit " << c.limit;
        }
    });
}

TEST(Sessions, TableOfAnEarlierVersionUpgradedAtOpen) {
    // This table has no account column. Both statements go in one string, which either database's
    // connection runs in turn.
    const auto earlier = [](Raw& raw) {
        raw.exec(
            "CREATE TABLE sessions (id_hash TEXT PRIMARY KEY, token_hash TEXT NOT NULL, "
            "expires_at BIGINT NOT NULL); INSERT INTO sessions VALUES ('old', 'token A', " +
            std::to_string(now + 3600) + ")");
    };
    onEachStore(
        "sessions_upgrade",
        [](Store& store, Raw& raw) {
            const auto old = sessionAccount(store, "old", "token A", now);
            ASSERT_TRUE(old);
            EXPECT_EQ(old->name, "");
            EXPECT_FALSE(sessionAccount(store, "old", "token B", now));
            // Read past the store, to see the upgraded row itself; `rows` gives a NULL as an empty
            // string too.
            EXPECT_EQ(raw.rows("SELECT account FROM sessions WHERE id_hash = 'old'"), Rows{{""}});
            ASSERT_EQ(addAccount(store, account("孙老师", Role::admin)), AccountChange::done);
            // The hash is the one the account was just added with, as `account` makes it from the
            // name.
            EXPECT_TRUE(addSession(store, "new", account("孙老师", Role::admin).passwordHash,
                                   "孙老师", now + 3600, now));
            EXPECT_EQ(sessionAccount(store, "new", "", now)->name, "孙老师");
        },
        earlier);
}

TEST(Audit, RetentionLeavesItWhole) {
    onEachStore("audit_retention", [](Store& store, Raw&) {
        std::string error;
        // Two reports of one school: retention keeps a school's latest, so exactly one can go.
        ASSERT_TRUE(saveReports(store, {report("一中", "电信"), report("一中", "电信")}, error))
            << error;
        for (const char* at : {"2000-01-01T00:00:00.000Z", "2001-01-01T00:00:00.000Z"})
            ASSERT_TRUE(addAudit(store, {0, at, "admin", "删除账户", "", "命令行"}));
        const AuditFilter everything{"", "", std::numeric_limits<long long>::max(), 100};
        const auto before = auditEntries(store, everything);
        ASSERT_TRUE(before);
        // The cut lies past every report and both audit entries, and the limit of 100 is far above
        // what there is. The one deletion is the older report; an audit log under the same cut
        // would have been emptied.
        EXPECT_EQ(deleteOldReports(store, "9999-12-31T00:00:00.000Z", 100, error), 1) << error;
        const auto after = auditEntries(store, everything);
        ASSERT_TRUE(after);
        ASSERT_EQ(after->size(), 2u);
        // Ids are compared as well, so entries deleted and written again would not pass.
        for (std::size_t i = 0; i < after->size(); ++i)
            EXPECT_EQ(fields((*after)[i]), fields((*before)[i]));
    });
}

}  // namespace
}  // namespace netcheck::collector
