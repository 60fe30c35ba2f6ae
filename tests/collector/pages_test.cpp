/*
 * Builds the dashboard's pages, table rows, charts and JSON from values filled in by hand and
 * searches the returned text for exact pieces of markup. Single strings go through the escaping
 * and CSV helpers first; whole pages are then built from hostile texts to see those come out
 * escaped. diagnose() computes the flags from the same report fields that are shown, and times go
 * in as UTC with an offset in minutes. The tests share no state and need no order.
 */
#include "dashboard/pages.h"

#include <gtest/gtest.h>

#include "routes.h"
#include "rules/flags.h"

namespace netcheck::collector {
namespace {

TEST(Html, EscapesEverythingThatCouldOpenMarkup) {
    EXPECT_EQ(escapeHtml("<script>alert('x')</script> & \"q\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
    EXPECT_EQ(escapeHtml("北京四中"), "北京四中");
}

TEST(Csv, QuotesAndDefusesFormulas) {
    // A cell comes back in quotes, with inner quotes doubled. An apostrophe goes in front when a
    // formula sign comes first, also behind a space, a line break or a byte order mark, or in full
    // width, since a spreadsheet could run the cell as a formula. A leading tab gets one as well;
    // a=b does not, as its sign is not in front.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\""},
        {"-1", "\"'-1\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tx", "\"'\tx\""},
        {"a=b", "\"a=b\""},
        {"line\r\nbreak", "\"line\r\nbreak\""},
        {"", "\"\""},
        {" =1", "\"' =1\""},
        {"\n=1", "\"'\n=1\""},
        {"\r=1", "\"'\r=1\""},
        {"\uFEFF=1", "\"'\uFEFF=1\""},
        {"＝1+1", "\"'＝1+1\""},
        {"＋1", "\"'＋1\""},
        {"－1", "\"'－1\""},
        {"＠SUM", "\"'＠SUM\""},
        {"Ａ", "\"Ａ\""},  // a full-width letter is harmless
        {"中文", "\"中文\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csvCell(in), out) << in;
}

TEST(Pages, ReportTextsAreEscapedEverywhere) {
    ReportRow row;
    row.id = 7;
    row.receivedAt = "2026-12-15T10:00:00.000Z";
    row.report.fields[0] = "<script>alert(1)</script>";
    row.report.fields[5] = "</pre><img src=x onerror=alert(1)>";
    row.report.fields[7] = "1.2.3.4 (<b>)";
    // 480 is the offset in minutes: 10:00:00 UTC becomes 18:00:00 +08:00, which is looked for
    // below.
    const std::string detail =
        reportPage(row, {{}, "<i>", diagnose(row.report.fields, {}).flags}, 480);
    Overview o;
    o.total = 1;
    o.perCarrier = {{"<i>", 1}};
    o.perExit = {{"<i>", 1}};
    o.perDay = {{"2026-12-15", 1}};
    o.perFlag = {{"<i>", 1}};
    o.latest = {row};
    o.school = {"\"><script>", true, "", ""};
    const std::string overview = overviewPage(o);
    SchoolRow school;
    school.latest = row;
    // On the second of three pages, so the links before and after carry the filter too.
    const SchoolQuery hostile{"\"><script>", 0, false, 2, {{"round", "\"><script>"}}};
    // 2 * schoolsPerPage + 1 is the smallest total that needs a third page, so page 2 has a
    // neighbour on both sides and both links are written.
    const std::string schools = schoolsPageStart(hostile) +
                                schoolsPageRow(school, diagnose(row.report.fields, {}), 0) +
                                schoolsPageEnd(hostile, 2 * schoolsPerPage + 1);
    for (const std::string& html : {detail, overview, schools}) {
        EXPECT_EQ(html.find("<script>"), std::string::npos);
        EXPECT_EQ(html.find("<img"), std::string::npos);
        EXPECT_EQ(html.find("<b>"), std::string::npos);
        EXPECT_EQ(html.find("<i>"), std::string::npos);
    }
    // The searches above would also pass if the texts were dropped, so their escaped form has to
    // be there as well.
    EXPECT_NE(detail.find("<pre>&lt;/pre&gt;&lt;img"), std::string::npos);
    EXPECT_NE(detail.find("2026-12-15 18:00:00 +08:00"), std::string::npos);
    EXPECT_NE(schools.find("<td class=\"flags\"><span class=\"flag\">未取得公网地址</span>"),
              std::string::npos);
}

TEST(Pages, ASchoolLinksToItsOwnPage) {
    SchoolRow school;
    // The space becomes %20 and the ampersand %26; left raw, the ampersand would end the name
    // parameter and cut the school's name in half.
    school.latest.report.fields[0] = "一中 & 二中";
    EXPECT_NE(
        schoolsPageRow(school, {}, 0)
            .find("<a "
                  "href=\"/dashboard/school?name=%E4%B8%80%E4%B8%AD%20%26%20%E4%BA%8C%E4%B8%AD\">"),
        std::string::npos);
    // A name too long to be a school's is not repeated whole in the link.
    std::string name;
    // 校 is three bytes in UTF-8, so the name is 900 bytes long. The link keeps its first 200
    // characters, each as %E6%A0%A1, and goes to /dashboard?school= instead of the school's own
    // page.
    for (int i = 0; i < 300; ++i) name += "校";
    school.latest.report.fields[0] = name;
    std::string part;
    for (int i = 0; i < 200; ++i) part += "%E6%A0%A1";
    const std::string row = schoolsPageRow(school, {}, 0);
    EXPECT_NE(row.find("<a href=\"/dashboard?school=" + part + "\">"), std::string::npos);
    EXPECT_EQ(row.find(part + "%E6%A0%A1"), std::string::npos);
}

TEST(Pages, ASchoolAsJson) {
    SchoolRow school;
    school.reports = 3;
    // At +480 minutes this falls on the next day, 2026-12-15T07:59:59.001+08:00: the date has to
    // move with the hour and the milliseconds have to stay.
    school.firstAt = "2026-12-14T23:59:59.001Z";
    school.latest.id = 42;
    school.latest.receivedAt = "2026-12-15T10:00:00.000Z";
    school.latest.report.fields = {"一中 \"<&>\"",
                                   "",
                                   "203.0.113.7",
                                   "10.0.0.1, 10.0.0.2",
                                   "x",
                                   "r",
                                   "网卡 (10.0.0.2)",
                                   "218.0.0.189 (电信), 1.2.3.4 (未知)"};
    school.latest.report.client = "198.51.100.9";
    std::string error;
    const auto table = parseCarrierRanges("203.0.113.0/24 联通", error);
    ASSERT_TRUE(table);
    EXPECT_EQ(schoolJson(school, diagnose(school.latest.report.fields, *table), 480),
              "{\"school\":\"一中 \\\"\\u003c\\u0026\\u003e\\\"\",\"reports\":3,"
              "\"first_report\":\"2026-12-15T07:59:59.001+08:00\","
              "\"last_report\":\"2026-12-15T18:00:00.000+08:00\",\"latest_report_id\":42,"
              "\"public_ip\":\"203.0.113.7\",\"client_address\":\"198.51.100.9\",\"exit_carrier\":"
              "\"联通\",\"local_ip\":\"\","
              "\"outbound_if\":\"网卡 (10.0.0.2)\",\"configured_dns\":\"10.0.0.1, 10.0.0.2\","
              "\"c4_result\":\"218.0.0.189 (电信), 1.2.3.4 (未知)\","
              "\"probe_labels\":[\"电信\",\"未知\"],"
              "\"flags\":[\"DNS 与出口运营商不一致\",\"未取得出网地址\"]}");
}

TEST(Pages, ChartHasABarPerCount) {
    const std::string svg = barChart({{"联通", 3}, {"移动", 1}}, "各运营商报告数");
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    std::size_t bars = 0;
    for (std::size_t at = svg.find("<rect"); at != std::string::npos;
         at = svg.find("<rect", at + 1))
        ++bars;
    EXPECT_EQ(bars, 2u);
    EXPECT_NE(svg.find("width=\"100.00%\""), std::string::npos);  // the largest fills the width
    EXPECT_NE(svg.find("width=\"33.33%\""), std::string::npos);
    EXPECT_EQ(svg.find("<a "), std::string::npos);
    // With a link prefix as third argument the label becomes a link, percent-encoded after the
    // prefix; without one, as above, no anchor is written.
    const std::string linked = barChart({{"未取得路由表", 0}}, "x", "/dashboard/schools?flag=");
    EXPECT_NE(linked.find("<a "
                          "href=\"/dashboard/"
                          "schools?flag=%E6%9C%AA%E5%8F%96%E5%BE%97%E8%B7%AF%E7%94%B1%E8%A1%A8\">"),
              std::string::npos);
    EXPECT_NE(linked.find("width=\"0.40%\""), std::string::npos);  // a count of none still shows
}

// The day chart's columns: one per day from the first to the last, empty ones included, or per
// week from its Monday past 60 days.
TEST(Pages, DayChartShowsEveryDayBetween) {
    // The closing quote is part of the search, so a count of day does not take in the columns of
    // class day empty.
    const auto columns = [](const std::string& svg, const std::string& kind) {
        std::size_t n = 0;
        for (std::size_t at = svg.find("class=\"" + kind + "\""); at != std::string::npos;
             at = svg.find("class=\"" + kind + "\"", at + 1))
            ++n;
        return n;
    };
    // The days come in no fixed order, so the chart has to find the first and the last itself. The
    // term's case runs from Monday 2026-01-05 to Monday 2026-03-30, the week of the 31st: 84 days
    // apart, so 13 weekly columns, 2 filled and 11 empty. The first column adds the reports of the
    // 5th and the 7th to 2.
    const struct {
        const char* what;
        std::vector<Count> perDay;
        std::string from;
        std::size_t full, empty;
        std::vector<std::string> shown;  // texts the chart holds
    } cases[] = {
        {"a gap of two days", {{"2026-03-04", 1}, {"2026-03-01", 2}}, "", 2, 2,
         {"每列一天", ">2026-03-01</text>", ">2026-03-04</text>", "2026-03-02：0 份"}},
        {"from the round's first day", {{"2026-03-01", 2}}, "2026-02-26", 1, 3,
         {">2026-02-26</text>", ">2026-03-01</text>"}},
        {"one day", {{"2026-03-01", 5}}, "", 1, 0, {">2026-03-01</text>", "最多 5 份"}},
        {"a term's gap, by week", {{"2026-01-07", 1}, {"2026-01-05", 1}, {"2026-03-31", 3}}, "", 2,
         11, {"每列一周", ">2026-01-05</text>", ">2026-03-30</text>", "2026-01-05 起一周：2 份"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string svg = dayChart(c.perDay, c.from, "每日报告数");
        EXPECT_EQ(columns(svg, "day"), c.full);
        EXPECT_EQ(columns(svg, "day empty"), c.empty);
        for (const std::string& text : c.shown) EXPECT_NE(svg.find(text), std::string::npos) << text;
    }
    // With neither counts nor a first day there is no range to draw, so a sentence takes the
    // chart's place.
    EXPECT_EQ(dayChart({}, "", "每日报告数"), "<p class=\"empty\">暂无报告</p>");
}

TEST(Token, MatchesOnlyWhenEqual) {
    EXPECT_TRUE(tokenMatches("s3cret", "s3cret"));
    EXPECT_FALSE(tokenMatches("s3cre", "s3cret"));
    EXPECT_FALSE(tokenMatches("s3cretX", "s3cret"));
    EXPECT_FALSE(tokenMatches("S3cret", "s3cret"));
    EXPECT_FALSE(tokenMatches("", ""));  // no token set: nothing matches
}

}  // namespace
}  // namespace netcheck::collector
