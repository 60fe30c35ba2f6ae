/*
 * Checks trimWhiteSpace, which strips Unicode white space from both ends of a UTF-8 string and
 * leaves the inside alone. One parameterised test compares the result with the expected text for
 * each row of a table.
 */
#include "text/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace netcheck {
namespace {

struct Case {
    const char* name;
    std::string in;
    std::string out;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class TrimTest : public testing::TestWithParam<Case> {};

TEST_P(TrimTest, Trims) {
    EXPECT_EQ(trimWhiteSpace(GetParam().in), GetParam().out);
}

// Broken bytes count as text and stop the trimming. In "x\xe3\xe3\x80\x80" the last three bytes
// form U+3000 and go, but the stray \xe3 before them stays, so the backward scan has to find where
// a whole character starts.
INSTANTIATE_TEST_SUITE_P(
    Table, TrimTest,
    testing::Values(Case{"empty", "", ""}, Case{"onlySpaces", "   ", ""},
                    Case{"asciiSet", "\t\n\v\f\r x y \t\n\v\f\r", "x y"},
                    Case{"windowsLineEnd", "  第一中学 \r\n", "第一中学"},
                    Case{"innerSpacesStay", "a  b", "a  b"},
                    Case{"fullWidthSpaces", "\u3000实验小学\u3000", "实验小学"},
                    Case{"unicodeSpaces",
                         "\u0085\u00A0\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205F x "
                         "\u0085\u00A0\u1680\u200A\u3000",
                         "x"},
                    Case{"notSpaces", "\u200Bx\u200B",
                         "\u200Bx\u200B"},  // zero-width space is not white space
                    Case{"brokenUtf8AtEndsKept", "\xe3\x80 x \xe3", "\xe3\x80 x \xe3"},
                    Case{"brokenByteBeforeSpaces", "x\xe3\xe3\x80\x80", "x\xe3"},
                    Case{"nextLineAlone", "\u0085", ""}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace netcheck
