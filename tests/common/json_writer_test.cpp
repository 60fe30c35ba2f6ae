/*
 * Checks appendJsonString, which adds a string to the end of a buffer as a quoted JSON literal. A
 * table pairs raw bytes with their escaped form and feeds one parameterised test, while a separate
 * test starts from a buffer that already holds text. The rows cover characters that are escaped,
 * characters that pass through as they are, and bytes that are not valid UTF-8.
 */
#include "text/json_writer.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

struct Case {
    const char* name;
    std::string in;
    std::string out;  // without the surrounding quotes
    // googletest finds this through argument-dependent lookup and prints the row's name in place
    // of a dump of the struct's bytes.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class JsonStringTest : public testing::TestWithParam<Case> {};

TEST_P(JsonStringTest, Escapes) {
    std::string json;
    appendJsonString(json, GetParam().in);
    EXPECT_EQ(json, "\"" + GetParam().out + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringTest,
    testing::Values(Case{"empty", "", ""}, Case{"plain", "abc 123", "abc 123"},
                    Case{"quoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
                    Case{"namedControls", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
                    Case{"otherControlsLowercaseHex", std::string("\x00\x01\x1b\x1f", 4),
                         "\\u0000\\u0001\\u001b\\u001f"},
                    Case{"deleteIsPlain", "\x7f", "\x7f"},
                    Case{"htmlCharacters", "<a>&", "\\u003ca\\u003e\\u0026"},
                    Case{"lineAndParagraphSeparators", "x\u2028y\u2029z", "x\\u2028y\\u2029z"},
                    Case{"chineseIsPlain", "北京市第一中学", "北京市第一中学"},
                    Case{"fourByteCharacterIsPlain", "\U0001F600", "\U0001F600"},
                    Case{"correctReplacementCharacterKept", "\uFFFD", "\uFFFD"},
                    Case{"loneContinuationByte", "a\x80z", "a\\ufffdz"},
                    Case{"truncatedSequenceOneEscapePerByte", "\xe4\xb8", "\\ufffd\\ufffd"},
                    Case{"truncatedThenAscii", "\xe4\xb8z", "\\ufffd\\ufffdz"},
                    Case{"overlongSlash", "\xc0\xaf", "\\ufffd\\ufffd"},
                    Case{"overlongThreeByte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
                    Case{"encodedSurrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
                    Case{"pastMaximumCodePoint", "\xf4\x90\x80\x80",
                         "\\ufffd\\ufffd\\ufffd\\ufffd"},
                    Case{"invalidLeadBytes", "\xf5\xff", "\\ufffd\\ufffd"},
                    Case{"crlfRoutes", "line 1\r\nline 2\r\n", "line 1\\r\\nline 2\\r\\n"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(JsonString, AppendsAfterExistingText) {
    std::string json = "{";
    appendJsonString(json, "k");
    EXPECT_EQ(json, "{\"k\"");
}

}  // namespace
}  // namespace netcheck
