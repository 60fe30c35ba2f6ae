/*
 * Tests the JSON reader through tables and a few direct checks. The first table asks only whether
 * a whole text is accepted, the second what a string decodes to, including broken surrogates and
 * bytes that aren't UTF-8. The direct checks look at the tree that comes back: the order of
 * members, repeated names, and numbers kept as text. The last one covers the variant that reads
 * one value from the front and ignores the rest.
 */
#include "text/json_reader.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

using Kind = JsonValue::Kind;

// The name becomes part of the test's name through the lambda at the table's end, so it must be
// unique within the table and made of letters, digits and underscores.
struct Case {
    const char* name;
    std::string text;
    bool accepted;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class WholeTextTest : public testing::TestWithParam<Case> {};

TEST_P(WholeTextTest, AcceptsOrRejects) {
    EXPECT_EQ(parseJson(GetParam().text).has_value(), GetParam().accepted) << GetParam().text;
}

// The depth cases are built from maxJsonDepth and follow it when it changes: that many brackets
// pass, one more fails. The million open brackets would exhaust the stack of a reader that
// recursed for each one without a limit.
INSTANTIATE_TEST_SUITE_P(
    Syntax, WholeTextTest,
    testing::Values(
        Case{"object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
        Case{"surroundingWhiteSpace", " \r\n\t[1] \r\n", true},
        Case{"numbers", "[0,-0,1.5,-2e10,3E+2,4e-2,123456789012345678901234567890]", true},
        Case{"empty", "", false}, Case{"onlySpace", "  ", false},
        Case{"trailingText", "{} x", false}, Case{"twoValues", "1 2", false},
        Case{"trailingComma", "[1,]", false}, Case{"trailingCommaObject", R"({"a":1,})", false},
        Case{"missingColon", R"({"a" 1})", false}, Case{"unquotedName", "{a:1}", false},
        Case{"singleQuotes", "['a']", false}, Case{"leadingZero", "[01]", false},
        Case{"plusSign", "[+1]", false}, Case{"bareFraction", "[.5]", false},
        Case{"emptyFraction", "[1.]", false}, Case{"emptyExponent", "[1e]", false},
        Case{"badLiteral", "[tru]", false}, Case{"literalCase", "[True]", false},
        Case{"truncatedString", R"(["abc)", false}, Case{"truncatedObject", R"({"a":)", false},
        Case{"rawControlInString", "[\"a\tb\"]", false}, Case{"badEscape", R"(["\x"])", false},
        Case{"shortUnicodeEscape", R"(["\u12"])", false},
        Case{"nonHexUnicodeEscape", R"(["\u12g4"])", false}, Case{"comment", "[1 /* c */]", false},
        Case{"nan", "[NaN]", false},
        Case{"deepButAllowed", std::string(maxJsonDepth, '[') + std::string(maxJsonDepth, ']'),
             true},
        Case{"tooDeep", std::string(maxJsonDepth + 1, '[') + std::string(maxJsonDepth + 1, ']'),
             false},
        Case{"veryDeepUnclosed", std::string(1'000'000, '['), false}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

struct StringCase {
    const char* name;
    std::string json;  // one JSON string
    std::string text;  // what it decodes to
    friend void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }
};

class StringTest : public testing::TestWithParam<StringCase> {};

TEST_P(StringTest, Decodes) {
    const auto v = parseJson(GetParam().json);
    ASSERT_TRUE(v) << GetParam().json;
    // The kind is checked first because text also carries the characters of a number.
    ASSERT_EQ(v->kind, Kind::string);
    EXPECT_EQ(v->text, GetParam().text);
}

// Bytes that don't form valid UTF-8 are replaced one for one: the two left of a cut 中 give two
// U+FFFD, and ED A0 80, which would encode the surrogate U+D800, gives three. With two high
// surrogates in a row only the first is lost; the second still pairs with the low one after it.
INSTANTIATE_TEST_SUITE_P(
    Strings, StringTest,
    testing::Values(StringCase{"escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                    StringCase{"unicodeEscapes", R"("\u0041\u00e9\u4e2d\u003C")", "A\u00e9\u4e2d<"},
                    StringCase{"surrogatePair", R"("\ud83d\ude00")", "\U0001F600"},
                    StringCase{"loneHighSurrogate", R"("a\ud800b")", "a\uFFFDb"},
                    StringCase{"loneLowSurrogate", R"("\udc00")", "\uFFFD"},
                    StringCase{"highThenNonSurrogate", R"("\ud800\u0041")", "\uFFFDA"},
                    StringCase{"twoHighSurrogates", R"("\ud800\ud83d\ude00")", "\uFFFD\U0001F600"},
                    StringCase{"rawUtf8Kept", "\"中文 \U0001F600\"", "中文 \U0001F600"},
                    StringCase{"codePageBytes", "\"\xd6\xd0\xce\xc4\"",
                               "\uFFFD\uFFFD\uFFFD\uFFFD"},  // GBK for 中文
                    StringCase{"truncatedSequence", "\"a\xe4\xb8\"", "a\uFFFD\uFFFD"},
                    StringCase{"encodedSurrogateBytes", "\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
                    StringCase{"deleteCharacterIsPlain", "\"\x7f\"", "\x7f"}),
    [](const testing::TestParamInfo<StringCase>& info) { return info.param.name; });

// The reader drops no repeats: all three members stay in the order written, and choosing among
// them is left to lastMember. Here b is first a number and then a string, so the string kind shows
// that the later one was found. Names are compared with case.
TEST(JsonReader, MembersKeepOrderAndRepeats) {
    const auto v = parseJson(R"({"b":1,"a":2,"b":"3"})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].name, "b");
    EXPECT_EQ(v->members[1].name, "a");
    EXPECT_EQ(v->members[2].value.text, "3");
    EXPECT_EQ(lastMember(*v, "b")->kind, Kind::string);
    EXPECT_EQ(lastMember(*v, "B"), nullptr);
    EXPECT_EQ(lastMember(*v, "c"), nullptr);
}

TEST(JsonReader, ValuesOfEachKind) {
    const auto v = parseJson(R"([null,true,false,-1.5e3,"s",[],{}])");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->items.size(), 7u);
    EXPECT_EQ(v->items[0].kind, Kind::null);
    EXPECT_TRUE(v->items[1].kind == Kind::boolean && v->items[1].boolean);
    EXPECT_TRUE(v->items[2].kind == Kind::boolean && !v->items[2].boolean);
    EXPECT_EQ(v->items[3].kind, Kind::number);
    // The number stays exactly as written; it isn't turned into -1500.
    EXPECT_EQ(v->items[3].text, "-1.5e3");
    EXPECT_EQ(v->items[4].text, "s");
    EXPECT_EQ(v->items[5].kind, Kind::array);
    EXPECT_EQ(v->items[6].kind, Kind::object);
}

// Text after the value may be anything, even stray brackets, but the value itself must be finished
// and must come first, after white space at most.
TEST(JsonReader, FirstValueIgnoresWhatFollows) {
    EXPECT_EQ(parseFirstJsonValue(R"({"ip":"1.2.3.4"} trailing {{{)")->members.size(), 1u);
    EXPECT_EQ(parseFirstJsonValue("  [1]]]")->items.size(), 1u);
    // The number ends where its digits do. The streaming scan is stricter here: it fails on a
    // number that runs into letters.
    EXPECT_EQ(parseFirstJsonValue("12abc")->text, "12");
    EXPECT_FALSE(parseFirstJsonValue(""));
    EXPECT_FALSE(parseFirstJsonValue("   "));
    // The closing brace is missing, so there is no value, not a partial object.
    EXPECT_FALSE(parseFirstJsonValue(R"({"ip":"1.2.3.4")"));
    EXPECT_FALSE(parseFirstJsonValue("x{}"));
}

}  // namespace
}  // namespace netcheck
