/*
 * Pins down how a school roster is read from CSV bytes, how typed names are matched to its
 * schools, and which schools are suggested when none matches. Table-driven suites give each rule a
 * named input with its exact result or refusal text, and most go through parseRoster, so a fault
 * in parsing shows up in the matching tests too. Schools are identified by their position in the
 * roster, which follows row order. Two randomised tests compare the suggestions with a plain edit
 * distance worked out here, and the tests on names under one hash build the lookup table by hand.
 */
#include "rules/roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rules/roster_keys.h"

namespace netcheck::collector {
namespace {

const std::string header = "学校编号,学校名称,片区,别名\n";

// For tests whose roster must be good. The ASSERT macros only work in functions that return void,
// so a refusal is recorded with EXPECT and its message, and an empty roster is returned to let the
// caller run on.
Roster mustParse(const std::string& text) {
    std::string error;
    auto roster = parseRoster(text, error);
    EXPECT_TRUE(roster) << error;
    return roster.value_or(Roster{});
}

// A school as "id|name|area|alias,alias", so a failure shows the whole of it.
std::string show(const RosterSchool& s) {
    // Built apart from the rest because a comma is wanted only between aliases, whatever separator
    // the file used. A school without aliases ends in a bare bar, as in "A02|实验小学|东城|".
    std::string aliases;
    for (const std::string_view a : s.aliases) aliases.append(aliases.empty() ? "" : ",").append(a);
    return std::string(s.id).append("|").append(s.name).append("|").append(s.area).append("|") +
           aliases;
}

// `name` becomes the last part of the test's name, so within a suite it must be unique and made of
// letters, digits and underscores. GoogleTest finds PrintTo by argument-dependent lookup and
// prints that name in place of the strings, some of which are not valid UTF-8.
struct NormaliseCase {
    const char* name;
    std::string in, out;
    friend void PrintTo(const NormaliseCase& c, std::ostream* os) { *os << c.name; }
};

class RosterNormalise : public testing::TestWithParam<NormaliseCase> {};

TEST_P(RosterNormalise, Folds) {
    EXPECT_EQ(normaliseSchoolName(GetParam().in), GetParam().out);
}

// Full-width forms U+FF01 to U+FF5E fold to ASCII by taking off 0xFEE0, so １ (U+FF11) becomes
// 0x31, the digit 1; the neighbours U+FF00 and U+FF5F stay as they are. Width folds before case,
// which is how ＳＨ ends as "sh". White space, the zero-width space and the byte order mark vanish
// even inside a name, while the zero-width joiners stay. A byte that is not UTF-8 is kept, so that
// broken input cannot fold into a real name.
INSTANTIATE_TEST_SUITE_P(
    , RosterNormalise,
    testing::Values(NormaliseCase{"fullWidthDigit", "第１中学", "第1中学"},
                    NormaliseCase{"fullWidthParentheses", "（初中部）", "(初中部)"},
                    NormaliseCase{"fullWidthLettersThenLowerCase", "ＳＨ", "sh"},
                    NormaliseCase{"fullWidthRangeEnds", "！～", "!~"},
                    NormaliseCase{"pastTheFullWidthRange", "\uFF00\uFF5F｡", "\uFF00\uFF5F｡"},
                    NormaliseCase{"tab", "一\t中", "一中"},
                    NormaliseCase{"asciiControlSpaces", "\n一\v中\f\r", "一中"},
                    NormaliseCase{"space", " 一 中 ", "一中"},
                    NormaliseCase{"ideographicSpace", "\u3000一\u3000中", "一中"},
                    NormaliseCase{"nextLineAndNoBreakSpace", "一\u0085\u00A0中", "一中"},
                    NormaliseCase{"oghamSpace", "一\u1680中", "一中"},
                    NormaliseCase{"enQuadToHairSpace", "\u2000一\u2005中\u200A", "一中"},
                    NormaliseCase{"lineAndParagraphSeparators", "一\u2028\u2029中", "一中"},
                    NormaliseCase{"narrowAndMathematicalSpaces", "一\u202F\u205F中", "一中"},
                    NormaliseCase{"zeroWidthSpaceAndByteOrderMark", "\uFEFF一\u200B中", "一中"},
                    NormaliseCase{"zeroWidthJoinersKept", "一\u200C\u200D中", "一\u200C\u200D中"},
                    NormaliseCase{"asciiCase", "No.1 Middle SCHOOL", "no.1middleschool"},
                    NormaliseCase{"onlyAsciiLettersFolded", "ÄÉ", "ÄÉ"},
                    NormaliseCase{"chineseKept", "北京市第一中学（初中部）",
                                  "北京市第一中学(初中部)"},
                    NormaliseCase{"bytesNotUtf8Kept", "一\xFF 中\xE4", "一\xFF中\xE4"},
                    NormaliseCase{"empty", "", ""}),
    [](const testing::TestParamInfo<NormaliseCase>& info) { return info.param.name; });

// Row order gives the positions that the cases expect: 第一中学 is 0, 实验小学 is 1 and SH Middle School
// is 2. The first school has two aliases in one cell, and the last has an empty area.
const std::string matchRoster = header +
                                "A01,第一中学,城关,一中；县一中\n"
                                "A02,实验小学,东城,\n"
                                "A03,SH Middle School,,SHMS\n";

// `school` is a position in the roster's schools, not an id; nullopt says that no school may
// match.
struct MatchCase {
    const char* name;
    std::string typed;
    std::optional<std::size_t> school;
    friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};

class RosterMatch : public testing::TestWithParam<MatchCase> {};

// The static roster is parsed once, by whichever case runs first, and shared by the others. If
// that parse failed, the failure would be recorded in that one case and the rest would compare
// against an empty roster.
TEST_P(RosterMatch, Finds) {
    static const Roster roster = mustParse(matchRoster);
    EXPECT_EQ(matchSchool(roster, GetParam().typed), GetParam().school);
}

// A match needs the whole normalised name or alias: "ＳＨ middle SCHOOL" and "SH Middle School" both
// fold to "shmiddleschool", but 第一 is only part of a name and finds nothing. Input that normalises
// to nothing is no match either.
INSTANTIATE_TEST_SUITE_P(
    , RosterMatch,
    testing::Values(
        MatchCase{"name", "第一中学", 0}, MatchCase{"alias", "县一中", 0},
        MatchCase{"secondAlias", "一中", 0}, MatchCase{"fullWidthAndCase", "ＳＨ middle SCHOOL", 2},
        MatchCase{"fullWidthAlias", "ｓｈｍｓ", 2}, MatchCase{"spacesInside", "第一 中学", 0},
        MatchCase{"spacesAround", "\u3000实验小学\t", 1},
        MatchCase{"anotherSchool", "第二中学", std::nullopt},
        MatchCase{"partOfAName", "第一", std::nullopt},
        MatchCase{"nameWithMore", "第一中学初中部", std::nullopt},
        MatchCase{"empty", "", std::nullopt}, MatchCase{"onlySpaces", "\u3000 ", std::nullopt},
        // The bytes of 一 with a space between: together they would spell 一中.
        MatchCase{"bytesNotUtf8", "\xE4 \xB8\x80中", std::nullopt}),
    [](const testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

// The digit in each id equals the school's position, so the expected lists can be read straight
// against these rows. Adding or moving a row shifts the expectations below.
const std::string suggestRoster = header +
                                  "S0,第一中学,,县一中\n"
                                  "S1,第二中学,,\n"
                                  "S2,实验小学,,师大附小\n"
                                  "S3,城关第一中学,,\n"
                                  "S4,育才中学,,\n"
                                  "S5,Yucai Primary School,,\n";

// `most` is the largest number of suggestions asked for, and `schools` the expected positions,
// nearest first. The order is part of the expectation.
struct SuggestCase {
    const char* name;
    std::string typed;
    std::size_t most;
    std::vector<std::size_t> schools;
    friend void PrintTo(const SuggestCase& c, std::ostream* os) { *os << c.name; }
};

class RosterSuggest : public testing::TestWithParam<SuggestCase> {};

TEST_P(RosterSuggest, Suggests) {
    static const Roster roster = mustParse(suggestRoster);
    EXPECT_EQ(suggestSchools(roster, GetParam().typed, GetParam().most), GetParam().schools);
}

// A name qualifies when it holds the typed text, is held in it, or is at most two edits away; ties
// go in roster order. For 一中学, 第一中学 holds it at distance 1, 第二中学 and 育才中学 are two edits away, and
// 城关第一中学 holds it at 3, which gives {0, 1, 4, 3}. The last shows that holding counts beyond the
// two-edit limit. "Yucia Primari School" has three letters wrong and is held nowhere, so it
// suggests nothing.
INSTANTIATE_TEST_SUITE_P(
    , RosterSuggest,
    testing::Values(
        // 实验小学 holds it; nothing else is within two edits.
        SuggestCase{"heldInAName", "实验小", 3, {2}},
        // Holds 城关第一中学 (3 apart) and 第一中学 (5 apart): the nearer first.
        SuggestCase{"holdsNamesNearerFirst", "北京市城关第一中学", 3, {3, 0}},
        SuggestCase{"heldInAnAlias", "师大附小学", 3, {2}},
        SuggestCase{"oneDeletion", "Yucai Primary Schol", 3, {5}},
        SuggestCase{"twoEditsAfterFolding", "yucia primary school", 3, {5}},
        SuggestCase{"threeEditsNone", "Yucia Primari School", 3, {}},
        // 才 for 材 is one edit; 第一中学 and 第二中学 are two, in roster order.
        SuggestCase{"nearestFirstThenRosterOrder", "育材中学", 3, {4, 0, 1}},
        // One code point apart though three bytes apart.
        SuggestCase{"codePointsNotBytes", "第一小学", 3, {0, 1, 2}},
        // 第一中学 at 0, 第二中学 at 1, and 城关第一中学 and 育才中学 at 2.
        SuggestCase{"atMostThree", "第一中学", 3, {0, 1, 3}},
        SuggestCase{"fewerThanAsked", "第一中学", SIZE_MAX, {0, 1, 3, 4}},
        SuggestCase{"noneAsked", "第一中学", 0, {}}, SuggestCase{"justOne", "第一中学", 1, {0}},
        // 第一中学 holds it and its alias 县一中 is two edits away: the school once.
        SuggestCase{"aSchoolOnceByItsNearestName", "一中学", 5, {0, 1, 4, 3}},
        SuggestCase{"onlySpaces", "\u3000 ", 3, {}}, SuggestCase{"empty", "", 3, {}}),
    [](const testing::TestParamInfo<SuggestCase>& info) { return info.param.name; });

// Levenshtein distance in code points, kept deliberately plain as the yardstick for
// suggestSchools. One row is enough: after pass i, row[j] is the distance between the first i
// characters of `a` and the first j of `b`. For "ab" and "b" the row goes from {0, 1} to {1, 1} to
// {2, 1}, and the answer is 1.
std::size_t editDistance(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    // Turning an empty text into the first j characters of `b` takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous row's value one column to the left, which a substitution starts from.
        // It must be taken before row[0] is overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            // The three choices are dropping a character of `a`, inserting one of `b`, and
            // replacing one by the other, which costs nothing where they are equal. At this point
            // row[j - 1] already belongs to this row, while `up` and `diagonal` are still the
            // previous row's.
            row[j] = std::min({up + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// Random short names from an alphabet of three letters reach every edge of the band: against a
// full edit distance, which schools come back and in which order.
TEST(RosterSuggestions, AgreeWithAFullEditDistance) {
    // A fixed seed, with draws reduced by % instead of a library distribution, gives the same
    // names on every platform, so a failing round can be repeated.
    std::mt19937 random(7);
    const auto word = [&] {
        // One to seven characters out of a, b and c, so a word is never empty.
        std::u32string w(1 + random() % 7, U'a');
        for (char32_t& c : w) c = U'a' + random() % 3;
        return w;
    };
    // Narrowing each character to one byte is correct UTF-8 here only because the alphabet is
    // ASCII.
    const auto utf8 = [](const std::u32string& w) { return std::string(w.begin(), w.end()); };
    for (int round = 0; round < 3000; ++round) {
        const std::u32string typed = word();
        std::vector<std::u32string> names;
        std::string text = header;
        for (int i = 0; i < 4; ++i) {
            const std::u32string name = word();
            // parseRoster refuses a name given twice, so a repeated word is passed over and the
            // roster has one to four schools. The id is taken from names.size(), not from i, to
            // stay equal to the school's position.
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;
            text += std::to_string(names.size()) + "," + utf8(name) + ",,\n";
            names.push_back(name);
        }
        std::vector<std::pair<std::size_t, std::size_t>> expected;  // distance, school
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::u32string& n = names[i];
            // When one text holds the other, the edit distance is exactly the difference of their
            // lengths, since deleting the surplus is enough and nothing shorter can do. The one
            // number therefore ranks both kinds of suggestion.
            const std::size_t d = editDistance(typed, n);
            if (n.find(typed) != n.npos || typed.find(n) != typed.npos || d <= 2)
                expected.push_back({d, i});
        }
        // Pairs compare by distance first and by school second, which is the order promised for
        // suggestions: nearest first, ties in roster order.
        std::sort(expected.begin(), expected.end());
        std::vector<std::size_t> schools;
        // Three is what suggestSchools returns at most when the call names no limit, as the call
        // below does.
        for (std::size_t i = 0; i < std::min<std::size_t>(expected.size(), 3); ++i)
            schools.push_back(expected[i].second);
        EXPECT_EQ(suggestSchools(mustParse(text), utf8(typed)), schools) << utf8(typed) << " in\n"
                                                                         << text;
    }
}

// `bytes` is the file's content in whatever encoding the case tests, hence not called text.
struct ReadCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> schools;  // as show() gives them
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class RosterRead : public testing::TestWithParam<ReadCase> {};

// A refusal ends the case with its message, because the schools cannot be read from an empty
// optional. Comparing the lists whole checks the number and order of the schools along with their
// cells.
TEST_P(RosterRead, Reads) {
    std::string error;
    const auto roster = parseRoster(GetParam().bytes, error);
    ASSERT_TRUE(roster) << error;
    std::vector<std::string> schools;
    for (const RosterSchool& s : roster->schools) schools.push_back(show(s));
    EXPECT_EQ(schools, GetParam().schools);
}

// 学校编号,学校名称,片区,别名 / A01,第一中学,城关,一中、县一中 / A02,实验小学,东城, in GB18030.
const std::string gbHeader =
    "\xd1\xa7\xd0\xa3\xb1\xe0\xba\xc5,\xd1\xa7\xd0\xa3\xc3\xfb\xb3\xc6,\xc6\xac\xc7\xf8,"
    "\xb1\xf0\xc3\xfb\r\n";
// Escapes are read within each literal before neighbouring literals are joined, so a character's
// two bytes may be split between lines. A hex escape takes in every hex digit after it, which
// matters when editing next to one.
const std::string gbRows =
    "A01,\xb5\xda\xd2\xbb\xd6\xd0\xd1\xa7,\xb3\xc7\xb9\xd8,\xd2\xbb\xd6\xd0\xa1\xa2\xcf\xd8\xd2"
    "\xbb\xd6\xd0\r\n"
    "A02,\xca\xb5\xd1\xe9\xd0\xa1\xd1\xa7,\xb6\xab\xb3\xc7,\r\n";
// Shared by the cases with and without a byte order mark, which must read to the same UTF-8 text.
const std::vector<std::string> gbSchools = {"A01|第一中学|城关|一中,县一中", "A02|实验小学|东城|"};

// Quotes count only where they open a cell, spaces before them allowed: 东"城 keeps its quotation
// mark, and a doubled one inside a quoted cell stands for one. Empty aliases are dropped, so "；; 、
// |甲 |" leaves just 甲. Aliases are compared normalised but kept as first written: 一 中 repeats 一中,
// yz repeats ＹＺ, and the school's own name is no alias of itself. A header alone is a valid roster
// with no schools, and the last row needs no line feed.
INSTANTIATE_TEST_SUITE_P(
    , RosterRead,
    testing::Values(
        ReadCase{"plain",
                 header + "A01,第一中学,城关,一中\nA02,实验小学,,",
                 {"A01|第一中学|城关|一中", "A02|实验小学||"}},
        ReadCase{"byteOrderMarkAndCrLf",
                 "\xEF\xBB\xBF学校编号,学校名称,片区,别名\r\nA01,第一中学,城关,\r\n",
                 {"A01|第一中学|城关|"}},
        ReadCase{"gb18030", gbHeader + gbRows, gbSchools},
        ReadCase{"gb18030WithItsByteOrderMark", "\x84\x31\x95\x33" + gbHeader + gbRows, gbSchools},
        ReadCase{"columnsInAnyOrderOthersIgnored",
                 "备注,别名,\u3000学校名称 ,片区,\t学校编号\nx,一中,第一中学,城关,A01\n",
                 {"A01|第一中学|城关|一中"}},
        ReadCase{"quotedCells",
                 header + "\"A,01\",\"第一中学 \"\"本部\"\"\",\"城关\",\"\"\n"
                          " \"A02\" ,实验小学,东\"城,\n",
                 {"A,01|第一中学 \"本部\"|城关|", "A02|实验小学|东\"城|"}},
        ReadCase{
            "quotedLineBreakInAnIgnoredColumn",
            "学校编号,学校名称,备注,片区,别名\r\nA01,第一中学,\"新校区\r\n2019年启用\",城关,\r\n",
            {"A01|第一中学|城关|"}},
        ReadCase{"everyAliasSeparator",
                 header + "A01,第一中学,,\"a；b;c、d|e\n f \"\n"
                          "A02,实验小学,,；; 、 |甲 |\n",
                 {"A01|第一中学||a,b,c,d,e,f", "A02|实验小学||甲"}},
        ReadCase{"aliasesOfTheSchoolItselfKeptOnce",
                 header + "A01,第一中学,,第一中学；一中；一 中；ＹＺ；yz；第一中学\u200B\n",
                 {"A01|第一中学||一中,ＹＺ"}},
        ReadCase{"cellsTrimmed",
                 header + " A01 ,\u3000第一中学\t, 城关 ,\u00A0一中 \n",
                 {"A01|第一中学|城关|一中"}},
        ReadCase{"blankRowsSkipped",
                 "\n" + header + "\n,,,\n \t, \u3000 ,,\r\nA01,第一中学,,\n\n",
                 {"A01|第一中学||"}},
        ReadCase{"fewerCellsThanTheHeader", header + "A01,第一中学\n", {"A01|第一中学||"}},
        ReadCase{
            "emptyCellsPastTheHeader", header + "A01,第一中学,城关,,,\n", {"A01|第一中学|城关|"}},
        ReadCase{"headerAlone", header, {}},
        // Trimmed from the end by the last character alone, which here is a wide space.
        ReadCase{"cellsTrimmedOfWideSpacesAtTheEnd",
                 header + "A01\u3000,第一中学\u2003\u3000,城关\u00A0,一中\u202F；县一中\u205F\n",
                 {"A01|第一中学|城关|一中,县一中"}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// `error` is the complete message, line number included, so a change of wording in the parser has
// to be made here as well.
struct RefusalCase {
    const char* name;
    std::string bytes;
    std::string error;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RosterRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(RosterRefusal, Refuses) {
    std::string error;
    EXPECT_FALSE(parseRoster(GetParam().bytes, error));
    EXPECT_EQ(error, GetParam().error);
}

// A row goes by the line it starts on, and a cell by its column's header, or by its number where
// the header has no name for it. The "nul" case passes the length 20 because the text would
// otherwise end at its NUL: 4 bytes of "A01,", 6 of 第一, the NUL, 6 of 中学 and 3 of ",,\n". Quoting
// is checked through the whole file before any row is judged; after that the first bad row wins,
// and within a row the id comes before the name. An alias repeated within one school is no error.
INSTANTIATE_TEST_SUITE_P(
    , RosterRefusal,
    testing::Values(
        RefusalCase{"empty", "", "line 1: no column 学校编号"},
        RefusalCase{"aColumnMissing", "学校编号,学校名称,片区\nA01,第一中学,城关\n",
                    "line 1: no column 别名"},
        RefusalCase{"aColumnMisspelt", "学校编号,学校 名称,片区,别名\n",
                    "line 1: no column 学校名称"},
        RefusalCase{"aColumnTwice", "片区,学校编号,学校名称,片区,别名\n",
                    "line 1: the column 片区 is given twice"},
        RefusalCase{"headerAfterBlankLines", "\n\n学校编号,学校名称\n", "line 3: no column 片区"},
        // The quoted line break puts the second A01 on line 4.
        RefusalCase{"anIdTwice", header + "A01,\"第一中学\n\",,\nA01,实验小学,,\n",
                    "line 4: the id \"A01\" is given twice"},
        RefusalCase{"anEmptyId", header + "A01,第一中学,,\n ,实验小学,,\n",
                    "line 3: the id is empty"},
        RefusalCase{"anEmptyName", header + "A01,,城关,一中\n", "line 2: the name is empty"},
        RefusalCase{"aNameOfNothingButZeroWidthSpace", header + "A01,\u200B,,\n",
                    "line 2: the name is empty"},
        RefusalCase{"aNameTwiceOnceNormalised", header + "A01,第一中学,,\nA02,第一 中学,,\n",
                    "line 3: the name \"第一 中学\" is also a name of \"第一中学\" (line 2)"},
        RefusalCase{"aNameThatIsAnotherSchoolsAlias", header + "A01,第一中学,,一中\nA02,一中,,\n",
                    "line 3: the name \"一中\" is also a name of \"第一中学\" (line 2)"},
        RefusalCase{
            "anAliasThatIsAnotherSchoolsName",
            header + "A01,SH School,,\nA02,实验小学,,实小；ｓｈ ｓｃｈｏｏｌ\n",
            "line 3: the alias \"ｓｈ ｓｃｈｏｏｌ\" is also a name of \"SH School\" (line 2)"},
        RefusalCase{"anAliasOfTwoSchools", header + "A01,第一中学,,一中\nA02,第二中学,,一中\n",
                    "line 3: the alias \"一中\" is also a name of \"第一中学\" (line 2)"},
        RefusalCase{"aQuoteLeftOpen", header + "A01,第一中学,,\nA02,\"实验小学,,\n\n",
                    "line 3: a quoted cell is not closed"},
        RefusalCase{"textAfterAClosingQuote", header + "A01,\"第一\"中学,,\n",
                    "line 2: a quoted cell goes on after its closing quote"},
        RefusalCase{"nul", header + std::string("A01,第一\0中学,,\n", 20),
                    "line 2: the 学校名称 cell holds a control character (U+0000)"},
        RefusalCase{"deleteInAnIgnoredColumn",
                    "学校编号,学校名称,片区,别名,备注\nA01,一中,,,x\x7F\n",
                    "line 2: the 备注 cell holds a control character (U+007F)"},
        RefusalCase{"bellInAColumnWithoutName", "学校编号,学校名称,片区,别名,\nA01,一中,,,\a\n",
                    "line 2: cell 5 holds a control character (U+0007)"},
        RefusalCase{"escapeInTheHeader", "学校编号,\x1B,学校名称,片区,别名\n",
                    "line 1: cell 2 holds a control character (U+001B)"},
        RefusalCase{"aCarriageReturnInside", header + "A01,第一\r中学,,\n",
                    "line 2: the 学校名称 cell holds a control character (U+000D)"},
        RefusalCase{"aLineBreakInAName", header + "A01,\"第一\n中学\",,\n",
                    "line 2: the 学校名称 cell holds a line break"},
        RefusalCase{"aLineBreakInAnId", header + "\"A\r\n01\",第一中学,,\n",
                    "line 2: the 学校编号 cell holds a line break"},
        RefusalCase{"theNameOfNoArea", header + "A01,第一中学,城关,\nA02,第二中学,未分片区,\n",
                    "line 3: the 片区 \"未分片区\" is what schools without one are shown as; leave "
                    "the cell empty"},
        RefusalCase{"moreCellsThanTheHeader", header + "A01,第一中学,城关,一中,x\n",
                    "line 2: the row has more cells than the header's 4"},
        RefusalCase{"neitherUtf8NorGb18030", header + "A01,第一中学,,\nA02,\xFF,,\n",
                    "line 3: the text is neither UTF-8 nor GB18030"},
        // GB18030 on line 2 is not UTF-8; the byte FF on line 3 is not GB18030.
        RefusalCase{"gb18030ThenNeither", header + "A01,\xd2\xbb\xd6\xd0,,\nA02,\xFF,,\n",
                    "line 2: the text is neither UTF-8 nor GB18030 (GB18030 fails at line 3)"},
        // GB18030 from line 1, ending inside a character on line 2.
        RefusalCase{"gb18030CutShort", gbHeader + "A01,\xd2\xbb\xd6",
                    "line 1: the text is neither UTF-8 nor GB18030 (GB18030 fails at line 2)"},
        RefusalCase{"utf8ByteOrderMarkThenGb18030", "\xEF\xBB\xBF" + gbHeader,
                    "line 1: the text is not UTF-8, though it begins with a UTF-8 byte order "
                    "mark"},
        // The first refusal in the file's order, whichever kind each is.
        RefusalCase{"anIdTwiceBeforeAnEmptyName", header + "A01,一中,,\nA01,二中,,\nA02,,,\n",
                    "line 3: the id \"A01\" is given twice"},
        RefusalCase{"anEmptyNameBeforeAnIdTwice", header + "A01,一中,,\nA02,,,\nA01,二中,,\n",
                    "line 3: the name is empty"},
        RefusalCase{"aNameTwiceBeforeAControlCharacter",
                    header + "A01,一中,,\nA02,一 中,,\nA03,三\x01中,,\n",
                    "line 3: the name \"一 中\" is also a name of \"一中\" (line 2)"},
        RefusalCase{"aControlCharacterBeforeANameTwice",
                    header + "A01,一中,,\nA03,三\x01中,,\nA02,一中,,\n",
                    "line 3: the 学校名称 cell holds a control character (U+0001)"},
        RefusalCase{"anAliasOfAnotherBeforeALineBreakInAnId",
                    header + "A01,一中,,\nA02,二中,,一中\n\"A\n03\",三中,,\n",
                    "line 3: the alias \"一中\" is also a name of \"一中\" (line 2)"},
        RefusalCase{"anIdTwiceBeforeANameTwiceInOneRow", header + "A01,一中,,\nA01,一中,,\n",
                    "line 3: the id \"A01\" is given twice"},
        RefusalCase{"anAliasTwiceThenAnAliasOfAnother",
                    header + "A01,一中,,县一中；县一中\nA02,二中,,实小；县一中\n",
                    "line 3: the alias \"县一中\" is also a name of \"一中\" (line 2)"},
        // A quote left open anywhere is refused before any row is.
        RefusalCase{"aQuoteLeftOpenAfterAnIdTwice",
                    header + "A01,一中,,\nA01,二中,,\nA02,\"三中,,\n",
                    "line 4: a quoted cell is not closed"},
        RefusalCase{"aQuoteLeftOpenAfterAMissingColumn",
                    "学校编号,学校名称\nA01,一中\nA02,\"二中\n",
                    "line 3: a quoted cell is not closed"},
        RefusalCase{"textAfterAClosingQuoteAfterAnEmptyName",
                    header + "A01,,,\nA02,二中,,\nA03,\"三\"中,,\n",
                    "line 4: a quoted cell goes on after its closing quote"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The expected cells are views of string literals, which live as long as the program, so nothing
// here has to own them.
struct RowsCase {
    const char* name;
    std::string bytes;
    std::vector<std::string_view> header;
    std::vector<std::vector<std::string_view>> rows;  // each school's cells
    friend void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }
};

class RosterRows : public testing::TestWithParam<RowsCase> {};

// The header and every school's row are kept whole, as wide as the header, for the exports that
// give the roster's rows back.
TEST_P(RosterRows, KeepsEveryCell) {
    // The roster has to outlive the cells collected below, since rosterCells gives them as string
    // views, which do not own their text.
    std::string error;
    const auto roster = parseRoster(GetParam().bytes, error);
    ASSERT_TRUE(roster) << error;
    EXPECT_EQ(rosterCells(roster->header), GetParam().header);
    std::vector<std::vector<std::string_view>> rows;
    // Collected for all schools before comparing, so a mismatch prints the whole table.
    for (const RosterSchool& s : roster->schools) rows.push_back(rosterCells(s.row));
    EXPECT_EQ(rows, GetParam().rows);
    // A 片区's part of the roster keeps its schools' rows and the header.
    const Roster scoped = scopedRoster(*roster, {"东区"});
    // The header is kept even when no school lies in 东区, as in the gb18030AsUtf8 case, where the
    // loop below has nothing to compare.
    EXPECT_EQ(scoped.header, roster->header);
    for (const RosterSchool& s : scoped.schools) {
        // Looked up by id because a school's position in the scoped roster can differ from its
        // position in the whole one: in the padded case A02 is second in the whole and first in
        // the part.
        const auto whole = std::find_if(roster->schools.begin(), roster->schools.end(),
                                        [&](const RosterSchool& w) { return w.id == s.id; });
        // Must stop the test here, as the iterator is dereferenced next.
        ASSERT_NE(whole, roster->schools.end());
        EXPECT_EQ(s.row, whole->row);
    }
}

// Rows are kept as cells in the file's column order, trimmed and in UTF-8, but otherwise as
// written: 一中、县一中 stays one cell though the reader splits it into two aliases. "A01,第一中学" is
// padded to the header's four cells, and the empty cells past the fourth are dropped. A cell such
// as "=1+2" stays plain text.
INSTANTIATE_TEST_SUITE_P(
    , RosterRows,
    testing::Values(
        RowsCase{"extraColumnsInTheirPlaces",
                 "联系人,学校编号,学校名称,联系电话,片区,别名,备注\r\n"
                 "张老师,A01,第一中学,13800000001,东区,一中,\"初中部,高中部\"\r\n"
                 "李老师,A02,实验小学,=1+2,西区,,\"说 \"\"好\"\"\n第二行\"\r\n",
                 {"联系人", "学校编号", "学校名称", "联系电话", "片区", "别名", "备注"},
                 {{"张老师", "A01", "第一中学", "13800000001", "东区", "一中", "初中部,高中部"},
                  {"李老师", "A02", "实验小学", "=1+2", "西区", "", "说 \"好\"\n第二行"}}},
        RowsCase{"shortRowsPaddedEmptyCellsPastTheHeaderDropped",
                 header + "A01,第一中学\nA02 , 实验小学 ,东区,,,\n",
                 {"学校编号", "学校名称", "片区", "别名"},
                 {{"A01", "第一中学", "", ""}, {"A02", "实验小学", "东区", ""}}},
        RowsCase{"anEmptyHeaderCellKept",
                 "学校编号,,学校名称,片区,别名\nA01,x,第一中学,东区,\n",
                 {"学校编号", "", "学校名称", "片区", "别名"},
                 {{"A01", "x", "第一中学", "东区", ""}}},
        RowsCase{"gb18030AsUtf8",
                 gbHeader + gbRows,
                 {"学校编号", "学校名称", "片区", "别名"},
                 {{"A01", "第一中学", "城关", "一中、县一中"}, {"A02", "实验小学", "东城", ""}}},
        RowsCase{"noSchools", header, {"学校编号", "学校名称", "片区", "别名"}, {}}),
    [](const testing::TestParamInfo<RowsCase>& info) { return info.param.name; });

// Every order of seven characters is a school's name: each of the 5,040 names has the same
// length and the same characters as every other, so the table and its probes can tell them
// apart only by the names themselves. Each is found as typed, and as staff type it (spaces,
// full-width letters); an order that is no school's, or a name cut short, is found as none.
TEST(RosterNames, NamesOfTheSameCharactersMatchExactly) {
    std::u32string letters = U"一二三四五Ab";
    // next_permutation only walks upwards from where it starts, so the letters must be sorted
    // first for all 7! = 5,040 orders to come.
    std::sort(letters.begin(), letters.end());
    std::vector<std::u32string> names;
    // A do loop, so that the sorted order itself is taken before the first step.
    do names.push_back(letters);
    while (std::next_permutation(letters.begin(), letters.end()));
    ASSERT_EQ(names.size(), 5040u);
    // Encodes by hand, so the names do not depend on the code being tested. 一 is U+4E00: its top
    // four bits give 0xE4, the next six 0xB8 and the last six 0x80. The full-width letters used
    // further down are in the three-byte range too.
    const auto utf8 = [](std::u32string_view w) {
        std::string out;
        for (const char32_t c : w) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {  // the characters above are all three bytes long
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    };
    // The last order is left out of the roster, and the one before it given as an alias.
    std::string text = header;
    // Written as i + 2 < size so that the unsigned size is never subtracted from; 5,038 schools
    // result.
    for (std::size_t i = 0; i + 2 < names.size(); ++i) {
        text.append("S").append(std::to_string(i)).append(",").append(utf8(names[i]));
        // The areas go round 片区0, 片区1, 片区2, so a school's area follows from i % 3. The scoped part
        // below relies on this.
        text.append(",片区").append(std::to_string(i % 3)).append(",");
        // Only school 0 gets an alias, the last order but one; the other schools' alias cells are
        // empty.
        text.append(i == 0 ? utf8(names[names.size() - 2]) : "").append("\n");
    }
    const Roster whole = mustParse(text);
    ASSERT_EQ(whole.schools.size(), names.size() - 2);
    for (std::size_t i = 0; i + 2 < names.size(); ++i) {
        ASSERT_EQ(matchSchool(whole, utf8(names[i])), i) << utf8(names[i]);
        // A changed copy, since names[i] is still needed as the exact spelling. Normalising must
        // undo the wide letters and the space and lead back to school i.
        std::u32string wide = names[i];  // Ａ and ｂ, and a space after the first character
        std::replace(wide.begin(), wide.end(), U'A', U'Ａ');
        std::replace(wide.begin(), wide.end(), U'b', U'ｂ');
        wide.insert(wide.begin() + 1, U' ');
        ASSERT_EQ(matchSchool(whole, utf8(wide)), i) << utf8(wide);
        // Six of the seven characters: close to many names but equal to none, so an exact match
        // has to refuse it.
        ASSERT_EQ(matchSchool(whole, utf8(names[i].substr(1))), std::nullopt);
    }
    EXPECT_EQ(matchSchool(whole, utf8(names[names.size() - 2])), 0u);
    EXPECT_EQ(matchSchool(whole, utf8(names.back())), std::nullopt);

    // A 片区's part, made from a roster that is gone by the time it is read.
    const Roster part = scopedRoster(mustParse(text), {"片区1"});
    // 5,038 / 3 is 1,679 in whole numbers. The one school left over, number 5,037, is in 片区0, so
    // 片区1 has exactly 1,679.
    ASSERT_EQ(part.schools.size(), (names.size() - 2) / 3);
    for (std::size_t i = 0; i + 2 < names.size(); ++i) {
        const auto found = matchSchool(part, utf8(names[i]));
        if (i % 3 != 1) {
            ASSERT_EQ(found, std::nullopt) << utf8(names[i]);
            continue;
        }
        // Positions are counted afresh within the part: schools 1, 4 and 7 of the whole become 0,
        // 1 and 2, which is i / 3.
        ASSERT_EQ(found, i / 3) << utf8(names[i]);
        // The name and id are read back as well, because a right position could still point at the
        // wrong text once the source roster is destroyed.
        EXPECT_EQ(part.schools[*found].name, utf8(names[i]));
        EXPECT_EQ(part.schools[*found].id, "S" + std::to_string(i));
    }
    // The alias belongs to school 0, which is in 片区0, so it must not be found through this part.
    EXPECT_EQ(matchSchool(part, utf8(names[names.size() - 2])), std::nullopt);
}

// The table's worst case, made on purpose: every name under one hash, so that all share one
// run of slots (from the table's last slot round to its first) and one tag. Only their text
// tells the schools apart.
TEST(RosterNames, NamesUnderOneHashFoundByTheirText) {
    // Five letters give 120 orders. The last, "edcba", is left out of the roster to serve as the
    // name that is not found.
    std::string letters = "abcde";
    std::vector<std::string> names;
    do names.push_back(letters);
    while (std::next_permutation(letters.begin(), letters.end()));
    std::string text = header;
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        text.append(std::to_string(i)).append(",").append(names[i]).append(",,\n");
    const Roster roster = mustParse(text);
    const std::size_t schools = names.size() - 1;
    ASSERT_EQ(roster.schools.size(), schools);

    constexpr std::uint64_t hash = 0xFFFFFFFF00000000u;  // the last slot, and tag 0
    // A table filled by hand alongside the roster's own, because the hash of a real name cannot be
    // chosen. The names' text still comes from the roster.
    RosterNameIndex index = emptyNameIndex(schools, schools);
    for (std::size_t s = 0; s < schools; ++s) {
        // The predicate turns down each candidate it is offered, so the probe passes the names
        // already entered and stops at the free slot where the next one belongs. A second value of
        // -1 means no school was found.
        const auto [slot, found] = probeNames(index, hash, [](std::size_t) { return false; });
        ASSERT_EQ(found, static_cast<std::size_t>(-1));
        insertName(index, slot, hash, s);
    }
    // The first school takes the last slot and the other 118 take slots 0 to 117, so the next free
    // one is 118. This also proves that the run wraps round the table's end.
    ASSERT_EQ(probeNames(index, hash, [](std::size_t) { return false; }).first,
              (index.slots.size() - 1 + schools) % index.slots.size());  // past every school
    // Looks a name up as a match would, but with the forced hash.
    const auto find = [&](const std::string& typed) {
        std::u32string characters;
        NameKey key = nameKey(typed, &characters);
        // The names consist of the same letters, so their signatures are equal and cannot rule any
        // of them out. Without this the test could pass on signatures alone, without reading the
        // text.
        EXPECT_EQ(key.signature, roster.schools.names()[0].signature) << typed;
        // Replaced only after the key has been made from the real name: its signature stays true
        // while the probe starts in the crowded run.
        key.hash = hash;
        return probeNames(index, hash,
                          [&](std::size_t s) {
                              return nameIs(roster.schools, roster.schools.firstName(s), key,
                                            characters);
                          })
            .second;
    };
    for (std::size_t s = 0; s < schools; ++s) {
        EXPECT_EQ(find(names[s]), s) << names[s];
        // Upper case and a leading space check that the comparison uses the normalised characters
        // and not the typed bytes.
        std::string upper = names[s];
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_EQ(find(" " + upper), s) << upper;
    }
    // Shares hash and signature with the 119 names entered, so the probe has to turn down each by
    // its text and end at the free slot.
    EXPECT_EQ(find(names.back()), static_cast<std::size_t>(-1));
}

// A copy of a roster reads the same once the roster it was copied from is gone.
TEST(RosterNames, ACopyOutlivesItsRoster) {
    // Declared outside the block so that `read` is destroyed before the copy is looked at. Views
    // in the copy that still pointed into the old roster's text would dangle here.
    std::optional<Roster> copy;
    {
        const Roster read = mustParse(matchRoster);
        copy = read;
    }
    ASSERT_EQ(copy->schools.size(), 3u);
    EXPECT_EQ(show(copy->schools[0]), "A01|第一中学|城关|一中,县一中");
    // A row is its cells with \x1f after each, the last included, and the alias cell keeps its
    // original separator. A cell beginning with a hex digit would need a split literal here, or
    // the escape would swallow it.
    EXPECT_EQ(copy->schools[0].row, std::string("A01\x1f第一中学\x1f城关\x1f一中；县一中\x1f"));
    EXPECT_EQ(matchSchool(*copy, "县一中"), 0u);
    // One missing letter away from school 2, so suggestions too must work from the copy's own
    // text.
    EXPECT_EQ(suggestSchools(*copy, "SH Middle Schol"), std::vector<std::size_t>{2});
}

// Names longer than the 255 code points a name's length is kept in: matched, suggested and
// held by length as any other.
TEST(RosterNames, NamesOfMoreThan255Characters) {
    const std::string stem(300, 'a');
    // The lengths are 300, 302, 254 and 1. The first two are beyond 255 and the third just below
    // it, so names on both sides of the bound are compared with one another.
    const Roster roster = mustParse(header + "L0," + stem + ",,\nL1," + stem + "bb,,\nL2," +
                                    std::string(254, 'a') + ",,\nL3,x,,\n");
    EXPECT_EQ(matchSchool(roster, stem), 0u);
    EXPECT_EQ(matchSchool(roster, stem + "bb"), 1u);
    // 301 characters, between the two long names: neither may match merely because its length is
    // also past 255.
    EXPECT_EQ(matchSchool(roster, stem + "b"), std::nullopt);
    EXPECT_EQ(matchSchool(roster, std::string(254, 'a')), 2u);
    // One character longer than L2 and exactly at the bound; it equals no name.
    EXPECT_EQ(matchSchool(roster, std::string(255, 'a')), std::nullopt);
    // One edit from the first and one from the second; 254 a's are held in it, 47 apart.
    EXPECT_EQ(suggestSchools(roster, stem + "b", 5), (std::vector<std::size_t>{0, 1, 2}));
    // Three edits from 300 a's and from 300 a's and bb; 254 a's are held in it.
    EXPECT_EQ(suggestSchools(roster, std::string(299, 'a') + "cde", 5),
              (std::vector<std::size_t>{2}));
    // 300 characters ending in b: one replacement gives L0, two insertions give L1, and L2's 254
    // characters are held in it, 46 apart. Holding brings L2 in despite the distance, but last.
    EXPECT_EQ(suggestSchools(roster, std::string(299, 'a') + "b", 5),
              (std::vector<std::size_t>{0, 1, 2}));
}

// Random names from an alphabet of 40 characters, some of which fold into others (Ａ and A
// into a, full-width digits into digits, spaces into nothing), and some schools with aliases
// of other lengths: the characters a typed name shares with a school's, and the lengths, decide
// which names are read at all, so against a full edit distance of the normalised names (a
// school as near as its nearest name), which schools come back and in which order.
TEST(RosterSuggestions, AgreeWithAFullEditDistanceOverManyCharacters) {
    // Strings rather than characters, as most entries take three bytes in UTF-8.
    const std::vector<std::string> alphabet = {
        "一", "二", "三", "四", "五", "六", "七", "八", "九", "十",     "中", "学", "小", "第",
        "实", "验", "城", "关", "东", "西", "a",  "b",  "c",  "d",      "e",  "A",  "Ａ", "B",
        "ｂ", "1",  "2",  "3",  "１", "２", "9",  "０", " ",  "\u3000", "南", "北"};
    std::mt19937 random(11);
    // One to `most` picks. They may all be spaces, so a word can normalise to nothing, and both
    // the names and the typed texts below have to allow for that.
    const auto word = [&](std::size_t most) {
        std::string w;
        for (std::size_t n = 1 + random() % most; n > 0; --n)
            w += alphabet[random() % alphabet.size()];
        return w;
    };
    for (int round = 0; round < 400; ++round) {
        // Names near one another: each a random change of a few characters to a common stem.
        const std::string stem = word(8);
        // Two names in three are the stem with one to three characters added, which makes near
        // misses common; wholly random names would seldom come within two edits of each other.
        const auto name = [&] { return random() % 3 == 0 ? word(9) : stem + word(3); };
        // One list of normalised names per school, in roster order, its own name first and then
        // its aliases. It is what the expected suggestions are worked out from.
        std::vector<std::vector<std::u32string>> schools;  // each school's names' keys
        std::vector<std::u32string> keys;
        std::string text = header;
        for (int i = 0; i < 30; ++i) {
            std::vector<std::string> names;
            std::vector<std::u32string> own;
            // A quarter of the schools try for one to three names, the rest for one. Fewer may
            // remain, as names that are empty or already taken are passed over.
            for (std::size_t n = 0, of = random() % 4 == 0 ? 1 + random() % 3 : 1; n < of; ++n) {
                std::string typed = name();
                const std::u32string key = schoolNameKey(typed);
                // None empty once normalised, and none another's.
                if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
                names.push_back(std::move(typed));
                own.push_back(key);
                keys.push_back(key);
            }
            // With no name left the school is not written at all, as an empty name would have the
            // whole roster refused.
            if (names.empty()) continue;
            // The id is the school's position in `schools`, which is why the list grows only after
            // the row is written.
            text += std::to_string(schools.size()) + ",\"" + names[0] + "\",,\"";
            for (std::size_t n = 1; n < names.size(); ++n) text += (n > 1 ? "；" : "") + names[n];
            text += "\"\n";
            schools.push_back(std::move(own));
        }
        for (int ask = 0; ask < 20; ++ask) {
            // By turns a text near the common stem and an unrelated one, so both full and empty
            // answers occur.
            const std::string typed = ask % 2 == 0 ? stem + word(2) : word(9);
            const std::u32string t = schoolNameKey(typed);
            std::vector<std::pair<std::size_t, std::size_t>> expected;  // distance, school
            // A typed text that normalises to nothing expects no suggestions. Without the check it
            // would count as held in each name, since find succeeds for an empty text.
            for (std::size_t i = 0; i < schools.size() && !t.empty(); ++i) {
                // npos is larger than any real distance, so it serves both as the start for min
                // and as the sign that no name qualified.
                std::size_t best = std::string::npos;
                for (const std::u32string& k : schools[i]) {
                    // The larger length is chosen first because the sizes are unsigned and a
                    // negative difference would wrap round.
                    const std::size_t apart =
                        k.size() > t.size() ? k.size() - t.size() : t.size() - k.size();
                    if (k.find(t) != k.npos || t.find(k) != t.npos)
                        best = std::min(best, apart);
                    else if (const std::size_t d = editDistance(t, k); d <= 2)
                        best = std::min(best, d);
                }
                // Entered once per school with its nearest name's distance, however many of its
                // names qualify.
                if (best != std::string::npos) expected.push_back({best, i});
            }
            std::sort(expected.begin(), expected.end());
            std::vector<std::size_t> found;
            // Four, as the call below asks for, not the three given without a limit.
            for (std::size_t i = 0; i < std::min<std::size_t>(expected.size(), 4); ++i)
                found.push_back(expected[i].second);
            ASSERT_EQ(suggestSchools(mustParse(text), typed, 4), found) << typed << " in\n" << text;
        }
    }
}

// Goes through the file reader, where the message must also name the path. The files are written
// in binary mode so that the GB18030 bytes and line ends reach the disk unchanged, and each stream
// is a temporary, closed at the end of its statement and so before the read.
TEST(RosterFile, ReadFromDisk) {
    const std::string path = testing::TempDir() + "roster_test.csv";
    std::string error;
    { std::ofstream(path, std::ios::binary) << gbHeader << gbRows; }
    const auto roster = readRoster(path, error);
    ASSERT_TRUE(roster) << error;
    EXPECT_EQ(matchSchool(*roster, "县一中"), 0u);

    { std::ofstream(path, std::ios::binary) << header << "A01,第一中学,,\nA01,实验小学,,\n"; }
    EXPECT_FALSE(readRoster(path, error));
    // The parser's own message, with the path and a space put before it.
    EXPECT_EQ(error, path + " line 3: the id \"A01\" is given twice");
    // Removed before the last check, which needs the path to lead to no file; that refusal has no
    // line to name.
    std::filesystem::remove(path);

    EXPECT_FALSE(readRoster(path, error));
    EXPECT_EQ(error, "cannot read the roster from " + path);
}

}  // namespace
}  // namespace netcheck::collector
