/*
 * Feeds a small parsed roster and hand-made report rows through the tally, its filters and the
 * pages and CSV built from them. roster() gives the schools and typed() the rows; RosterTally::add
 * puts a row on the school its typed name matches or among the unmatched names, and
 * completionByArea, RosterMatcher and the pages read the result. Schools are known by their place
 * in the roster, so the order of the lines in roster() is part of what the tests expect.
 */
#include "rules/roster_tally.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "dashboard/html.h"
#include "dashboard/pages.h"
#include "dashboard/roster_pages.h"

namespace netcheck::collector {
namespace {

// Schools 0 to 3: the first has two aliases, the second none, and the last a formula for its name
// and no area. The helper returns a value, so it cannot use ASSERT_TRUE; a refused roster is
// reported and then replaced by an empty one.
Roster roster() {
    std::string error;
    auto r = parseRoster(
        "学校编号,学校名称,片区,别名\n"
        "A01,第一中学,东区,一中；第1中学\n"
        "A02,第二中学,东区,\n"
        "B01,实验小学,西区,实小\n"
        "C01,=HYPERLINK(\"x\"),,\n",
        error);
    EXPECT_TRUE(r) << error;
    return r ? *r : Roster{};
}

// The times are UTC texts of one fixed layout, so comparing them as text also orders them by time.
SchoolRow typed(const std::string& name, long long reports, const std::string& first,
                const std::string& latest, long long id) {
    SchoolRow row;
    row.reports = reports;
    row.firstAt = first;
    row.latest.id = id;
    row.latest.receivedAt = latest;
    row.latest.report.fields[ReportField::school] = name;
    return row;
}

TEST(RosterTally, PutsEveryTypedNameOnItsSchool) {
    const Roster r = roster();
    RosterTally tally(r);
    // Newest first, as the store hands them over; "一中" is newer but "第１中学" has the later id
    // at the same time, so it is the latest.
    tally.add(typed("第１中学 ", 2, "2026-12-01T00:00:00.000Z", "2026-12-10T00:00:00.000Z", 9));
    // Both names are school 0's, so it gets 2 + 3 = 5 reports and the earlier first time,
    // 2026-11-01.
    tally.add(typed("一中", 3, "2026-11-01T00:00:00.000Z", "2026-12-10T00:00:00.000Z", 8));
    // One character longer than 第二中学; only whole names match, so it stays unmatched and school 1
    // counts as missing.
    tally.add(typed("第二中学校", 1, "2026-12-05T00:00:00.000Z", "2026-12-05T00:00:00.000Z", 5));
    tally.add(typed("实小", 1, "2026-10-01T00:00:00.000Z", "2026-10-01T00:00:00.000Z", 1));

    const RosterEntry& first = tally.schools[0];
    ASSERT_TRUE(first.reported());
    EXPECT_EQ(first.reports, 5);
    EXPECT_EQ(first.firstAt, "2026-11-01T00:00:00.000Z");
    EXPECT_EQ(first.latest->latest.id, 9);
    // The spellings are kept as typed, the full-width digit and the closing space too, in the
    // order they were added.
    EXPECT_EQ(first.reportedAs, (std::vector<std::string>{"第１中学 ", "一中"}));
    EXPECT_FALSE(tally.schools[1].reported());
    EXPECT_TRUE(tally.schools[2].reported());
    EXPECT_FALSE(tally.schools[3].reported());
    ASSERT_EQ(tally.unmatched.size(), 1u);
    EXPECT_EQ(tally.unmatched[0].name, "第二中学校");
    EXPECT_EQ(tally.unmatched[0].reports, 1);

    const std::vector<AreaCompletion> areas = completionByArea(tally);
    ASSERT_EQ(areas.size(), 3u);
    EXPECT_EQ(areas[0].area, "东区");
    EXPECT_EQ(areas[0].reported, 1);
    EXPECT_EQ(areas[0].missing, 1);
    EXPECT_EQ(areas[1].area, "西区");
    EXPECT_EQ(areas[1].reported, 1);
    EXPECT_EQ(areas[2].area, noArea);  // the schools without one, last
    EXPECT_EQ(areas[2].missing, 1);
}

TEST(RosterTally, Filters) {
    const Roster r = roster();
    RosterTally tally(r);
    tally.add(typed("一中", 1, "2026-12-01T00:00:00.000Z", "2026-12-01T00:00:00.000Z", 1));
    const std::vector<std::string_view> noFlags, routes{"未取得路由表"};
    struct Case {
        RosterFilter filter;
        std::vector<bool> listed;  // each roster school, given `routes` as the first's flags
    };
    // A filter gives the area, reported or not, a text and a flag, and those that are set must all
    // hold. An empty optional or string sets no limit; noArea as the area picks the schools whose
    // area cell is empty, here school 3.
    const Case cases[] = {
        {{}, {true, true, true, true}},
        {{"东区", {}, "", ""}, {true, true, false, false}},
        {{std::string(noArea), {}, "", ""}, {false, false, false, true}},
        {{"", false, "", ""}, {false, true, true, true}},
        {{"东区", true, "", ""}, {true, false, false, false}},
        {{"", {}, "ＳＨ", ""}, {false, false, false, false}},
        {{"", {}, "一 中", ""}, {true, false, false, false}},  // by an alias, compared alike
        {{"", {}, "B0", ""}, {false, false, true, false}},     // by the id
        {{"", {}, "", "未取得路由表"}, {true, false, false, false}},
        {{"", {}, "", "多运营商解析"}, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        const RosterMatcher matches(tally, c.filter);
        // Only school 0 is given a flag, so a flag filter can list no other school.
        for (std::size_t i = 0; i < c.listed.size(); ++i)
            EXPECT_EQ(matches(i, i == 0 ? routes : noFlags), c.listed[i])
                << "school " << i << " area \"" << c.filter.area << "\" text \"" << c.filter.text
                << "\" flag \"" << c.filter.flag << "\"";
    }
}

TEST(RosterPages, RosterRowsCsvIsTheRosterRowsDefused) {
    const Roster r = roster();
    // The numbers are places in the roster, so 1, 2, 3 leaves out A01. The text starts with the
    // UTF-8 byte order mark, by which spreadsheets know the encoding, and the formula name gets an
    // apostrophe in front.
    EXPECT_EQ(rosterRowsCsv(r, {1, 2, 3}),
              "\xEF\xBB\xBF\"学校编号\",\"学校名称\",\"片区\",\"别名\"\r\n"
              "\"A02\",\"第二中学\",\"东区\",\"\"\r\n"
              "\"B01\",\"实验小学\",\"西区\",\"实小\"\r\n"
              "\"C01\",\"'=HYPERLINK(\"\"x\"\")\",\"\",\"\"\r\n");
    // In the order asked, and nothing but the header for none.
    EXPECT_EQ(rosterRowsCsv(r, {2, 0}),
              "\xEF\xBB\xBF\"学校编号\",\"学校名称\",\"片区\",\"别名\"\r\n"
              "\"B01\",\"实验小学\",\"西区\",\"实小\"\r\n"
              "\"A01\",\"第一中学\",\"东区\",\"一中；第1中学\"\r\n");
    EXPECT_EQ(rosterRowsCsv(r, {}), "\xEF\xBB\xBF\"学校编号\",\"学校名称\",\"片区\",\"别名\"\r\n");
}

// The school view's links and form keep every filter, the order too: a page further, a new
// order from the first page, and a search in the same order.
TEST(RosterPages, LinksKeepTheFiltersAndTheOrder) {
    const Roster r = roster();
    const RosterTally tally(r);
    RosterQuery q;
    q.filter.area = "东区";
    q.filter.text = "中学";
    q.status = StatusFilter::missing;
    // An index into flagNames; the links carry the flag's name instead.
    q.flag = 0;
    q.page = 2;
    const std::string filters = "/dashboard/schools?school=" + encodeQueryValue("中学") +
                                "&amp;area=" + encodeQueryValue("东区") +
                                "&amp;status=missing&amp;flag=" + encodeQueryValue(flagNames[0]);
    for (const auto& [order, key, reordered] :
         std::vector<std::tuple<RosterOrder, std::string, std::string>>{
             {RosterOrder::roster, "", "newest"},
             {RosterOrder::newest, "newest", "oldest"},
             {RosterOrder::oldest, "oldest", "newest"}}) {
        q.order = order;
        // Three full pages in total and the query on page 2, so both links are written though no
        // rows are passed.
        const std::string html =
            rosterSchoolsPage(q, *tally.roster, 0, {}, 3 * schoolsPerPage, 0, {});
        const std::string kept = key.empty() ? "" : "&amp;order=" + key;
        EXPECT_NE(html.find("id=\"next\" href=\"" + filters + kept + "&amp;page=3\""),
                  std::string::npos)
            << key;
        // Page 1 is the default, so the link back to it has no page parameter.
        EXPECT_NE(html.find("id=\"previous\" href=\"" + filters + kept + "\""), std::string::npos)
            << key;
        EXPECT_NE(html.find("id=\"order\" href=\"" + filters + "&amp;order=" + reordered + "\""),
                  std::string::npos)
            << key;
        // Roster order writes no order field into the form. Otherwise both searches have to end at
        // the same place, so the first order field is the one that holds the current key.
        EXPECT_EQ(html.find("name=\"order\""),
                  key.empty() ? std::string::npos : html.find("name=\"order\" value=\"" + key))
            << key;
    }
}

TEST(RosterPages, RosterTextsAreEscaped) {
    std::string error;
    const auto r = parseRoster(
        "学校编号,学校名称,片区,别名\n"
        "\"<b>1\",\"<script>x</script>\",\"\"\"><i>\",\n",
        error);
    ASSERT_TRUE(r) << error;
    RosterTally tally(*r);
    // This name matches no school, so its markup reaches the list of unmatched names.
    tally.add(typed("<img src=x>", 1, "2026-12-01T00:00:00.000Z", "2026-12-01T00:00:00.000Z", 1));
    RosterQuery q;
    q.filter.area = "\"><script>";
    // A round whose name is markup, on the pages that name it.
    const RoundEntry entry;
    RoundPage round{{"\"><script>"}, "\"><script>", true};
    const RosterEntry& school = tally.schools[0];
    const auto unmatched = static_cast<long long>(tally.unmatched.size());
    // The pages are joined into one string, so one search for each raw tag covers them all. The
    // first two calls differ in the entry and the round they are given.
    const std::string html =
        rosterSchoolsPage(q, *r, unmatched, {{0, &school, nullptr, {}}}, 1, 0, {}) +
        rosterSchoolsPage(q, *r, unmatched, {{0, &school, &entry, {}}}, 1, 0, round) +
                             round.selector("/dashboard") + completionSection(completionOf(tally)) +
                             unmatchedPage(*r, {{&tally.unmatched[0], {0}}}, 1, 1, 0);
    for (const char* raw : {"<script>", "<b>", "<i>", "<img"})
        EXPECT_EQ(html.find(raw), std::string::npos) << raw;
    // Shows that the name is on the page in escaped form rather than missing from it.
    EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace netcheck::collector
