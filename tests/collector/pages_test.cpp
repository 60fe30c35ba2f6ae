#include "pages.h"

#include <gtest/gtest.h>

#include "routes.h"

namespace netcheck::collector {
namespace {

TEST(Html, EscapesEverythingThatCouldOpenMarkup) {
    EXPECT_EQ(escapeHtml("<script>alert('x')</script> & \"q\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
    EXPECT_EQ(escapeHtml("北京四中"), "北京四中");
}

TEST(Csv, QuotesAndDefusesFormulas) {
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
    const std::string detail = reportPage(row);
    const std::string overview = overviewPage({1, {{"<i>", 1}}, {}, {row}, "\"><script>"});
    for (const std::string& html : {detail, overview}) {
        EXPECT_EQ(html.find("<script>"), std::string::npos);
        EXPECT_EQ(html.find("<img"), std::string::npos);
        EXPECT_EQ(html.find("<b>"), std::string::npos);
        EXPECT_EQ(html.find("<i>"), std::string::npos);
    }
    EXPECT_NE(detail.find("<pre>&lt;/pre&gt;&lt;img"), std::string::npos);
}

TEST(Pages, ChartHasABarPerCount) {
    const std::string svg = barChart({{"联通", 3}, {"移动", 1}});
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    std::size_t bars = 0;
    for (std::size_t at = svg.find("<rect"); at != std::string::npos;
         at = svg.find("<rect", at + 1))
        ++bars;
    EXPECT_EQ(bars, 2u);
    EXPECT_NE(svg.find("width=\"360\""), std::string::npos);  // the largest count fills the width
    EXPECT_NE(svg.find("width=\"120\""), std::string::npos);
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
