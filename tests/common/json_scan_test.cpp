/*
 * Tests the scan that finds where the first JSON value of a text ends while the text arrives in
 * pieces. One table gives each text its final state and, for a complete value, its end. Three
 * tests run over that table: the text in one piece, the text split in many ways with one
 * FirstValueScan carried across the calls, and the reader parsing what the scan marked as
 * complete. A separate test shows that complete and failed are final.
 */
#include "text/json_scan.h"

#include <gtest/gtest.h>

#include "text/json_reader.h"

namespace netcheck {
namespace {

using State = FirstValueState;

// The end is a count of bytes from the start of the text, leading white space included. Rows in
// the other two states give 0, which is never compared.
struct Case {
    const char* name;
    std::string text;
    State state;
    std::size_t end;  // with complete: where the first value ends
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const std::string nested = std::string(maxJsonDepth, '[') + std::string(maxJsonDepth, ']');
const std::string tooDeep = std::string(maxJsonDepth + 1, '[');
// A value of exactly the bound's length, and one a byte longer.
const std::string atBound = "\"" + std::string(maxFirstValueBytes - 2, 'a') + "\"";
// Two quotes and the bound less one letters make the bound plus one byte.
const std::string pastBound = "\"" + std::string(maxFirstValueBytes - 1, 'a') + "\"";

class FirstValueTest : public testing::TestWithParam<Case> {};

void expectResult(const FirstValueScan& scan, const Case& c, const char* how) {
    EXPECT_EQ(scan.state, c.state) << how;
    if (c.state == State::complete) {
        EXPECT_EQ(scan.end, c.end) << how;
    }
}

TEST_P(FirstValueTest, WholeText) {
    expectResult(scanFirstValue(GetParam().text), GetParam(), "in one piece");
}

// The scan carries its state across pieces: any split, and a byte at a time, end alike.
TEST_P(FirstValueTest, AnySplit) {
    const Case& c = GetParam();
    // Every split scans the whole text again, so the cost grows with the square of the length.
    // Long texts are therefore split only at every 997th byte, and skip the byte by byte run
    // below.
    const std::size_t step = c.text.size() > 4096 ? 997 : 1;
    // The first split is at 0, so an empty piece also has to leave the scan as it was.
    for (std::size_t at = 0; at <= c.text.size(); at += step) {
        FirstValueScan scan;
        scanFirstValue(scan, std::string_view(c.text).substr(0, at));
        scanFirstValue(scan, std::string_view(c.text).substr(at));
        expectResult(scan, c, ("split at " + std::to_string(at)).c_str());
    }
    if (c.text.size() <= 4096) {
        FirstValueScan scan;
        // Each view covers the loop's own copy of one character and is valid only for that call.
        for (char ch : c.text) scanFirstValue(scan, std::string_view(&ch, 1));
        expectResult(scan, c, "a byte at a time");
    }
}

// Where a scan ends with a value, the reader takes that value from the text up to its end.
TEST_P(FirstValueTest, TheReaderAgreesOnACompleteValue) {
    const Case& c = GetParam();
    // Without a complete value there is no end to cut at, so those rows pass here unchecked.
    if (c.state != State::complete) return;
    EXPECT_TRUE(parseJson(std::string_view(c.text).substr(0, c.end)).has_value()) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Values, FirstValueTest,
    testing::Values(
        Case{"object", R"({"ip":"198.51.100.7"})", State::complete, 21},
        Case{"objectThenMore", R"({"ip":"1.2.3.4"} trailing {)", State::complete, 16},
        Case{"objectThenAnotherValue", R"({"a":1}{"b":2})", State::complete, 7},
        Case{"leadingWhiteSpace", " \r\n\t{}", State::complete, 6},
        Case{"nested", R"({"a":[1,{"b":[]}],"c":{}} x)", State::complete, 25},
        Case{"bracesInStrings", R"({"a":"}]{[","b":"\"}"} x)", State::complete, 22},
        Case{"escapedBackslashBeforeQuote", R"({"a":"\\"} x)", State::complete, 10},
        Case{"unicodeEscape", R"({"a":"\u007d"} x)", State::complete, 14},
        Case{"rawUtf8", "{\"学校\":\"第一中学\"} x", State::complete, 25},
        Case{"string", R"("abc" x)", State::complete, 5},
        Case{"literals", "true false", State::complete, 4},
        Case{"nullThenText", "null,", State::complete, 4},
        Case{"numberEndsAtSpace", "-12.5e3 7", State::complete, 7},
        Case{"numberEndsAtBracket", "12]", State::complete, 2},
        Case{"numbersInsideAnArray", "[1,-2.5e+3,0] x", State::complete, 13},
        Case{"deepButAllowed", nested + "x", State::complete, nested.size()},
        Case{"atTheBound", atBound + "x", State::complete, maxFirstValueBytes},
        // Not ended yet: more may come.
        Case{"empty", "", State::needMore, 0}, Case{"onlySpace", "  \r\n", State::needMore, 0},
        Case{"unclosedObject", R"({"ip":"198.51.100.7")", State::needMore, 0},
        Case{"unclosedString", R"({"ip":"198.51.10)", State::needMore, 0},
        Case{"escapedQuoteKeepsStringOpen", R"({"a":"\")", State::needMore, 0},
        Case{"numberMayGoOn", "123", State::needMore, 0},
        Case{"literalUnfinished", "tru", State::needMore, 0},
        // Never JSON, whatever comes next.
        Case{"html", "<html>", State::failed, 0}, Case{"closingFirst", "}", State::failed, 0},
        Case{"mismatchedBracket", R"({"a":[1})", State::failed, 0},
        Case{"badLiteral", "nul!", State::failed, 0}, Case{"literalCase", "True", State::failed, 0},
        Case{"numberRunsIntoLetters", "12ab", State::failed, 0},
        Case{"topLevelComma", ",", State::failed, 0}, Case{"tooDeep", tooDeep, State::failed, 0},
        Case{"pastTheBound", pastBound, State::failed, 0},
        Case{"spaceCountsTowardTheBound", std::string(maxFirstValueBytes, ' ') + "{}",
             State::failed, 0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(FirstValueScan, PiecesAfterTheEndChangeNothing) {
    FirstValueScan scan;
    scanFirstValue(scan, R"(  {"ip":"1.2.3.4"})");
    ASSERT_EQ(scan.state, State::complete);
    // The extra text alone is longer than the bound, so this also shows that the bound no longer
    // applies once a value is complete. The end stays at 18: two spaces and the 16 bytes of the
    // object.
    scanFirstValue(scan, "}}}" + std::string(2 * maxFirstValueBytes, 'x'));
    EXPECT_EQ(scan.state, State::complete);
    EXPECT_EQ(scan.end, 18u);

    // The second piece would be a complete value on its own, but a failed scan doesn't start
    // again.
    FirstValueScan failed;
    scanFirstValue(failed, "<");
    scanFirstValue(failed, "{}");
    EXPECT_EQ(failed.state, State::failed);
}

}  // namespace
}  // namespace netcheck
