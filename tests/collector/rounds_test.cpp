// The district's rounds: reading their file, the round of a moment, a report's and a school's
// standing in a round, and what became of a flag since the round before.
#include "rules/rounds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "rules/district_time.h"
#include "rules/flags.h"

namespace netcheck::collector {
namespace {

const std::string header = "轮次,开始,截止\n";
// Offsets are in minutes east of UTC, so this is 480.
constexpr int plusEight = 8 * 60;

// A round as "name|start|deadlineEnd|end", "open" for no end, so a failure shows the whole of it.
std::string show(const Round& r) {
    // The times are printed as stored, in UTC, so the expected texts differ from the file's dates
    // by the offset.
    return r.name + "|" + r.start + "|" + r.deadlineEnd + "|" + r.end.value_or("open");
}

// Returns an empty vector when parsing fails. An ASSERT cannot be used in a function that returns
// a value, so callers assert the size before they index the result.
std::vector<Round> mustParse(const std::string& text, int offset) {
    std::string error;
    auto rounds = parseRounds(text, offset, error);
    EXPECT_TRUE(rounds) << error;
    return rounds.value_or(std::vector<Round>{});
}

// "YYYY-MM-DD HH:MM:SS.mmm" on the district's clock, `offset` minutes east of UTC.
std::chrono::system_clock::time_point districtMoment(const char* text, int offset) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // All seven fields must be read. The last is a plain integer, so milliseconds need their three
    // digits: ".5" would be read as 5 ms, not 500.
    EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms), 7) << text;
    const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
    // Taking the offset away turns the district's clock into UTC: 2026-03-02 00:00 at 480 minutes
    // is 0 - 480 minutes from that midnight, which is 2026-03-01 16:00 UTC.
    return day + hours(h) + minutes(mi - offset) + seconds(s) + milliseconds(ms);
}

// One file that must be read, with the offset its dates are taken at and the rounds expected from
// it, in order.
struct ReadCase {
    const char* name;
    int offset;
    std::string bytes;
    std::vector<std::string> rounds;  // as show() gives them
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class RoundsRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RoundsRead, Reads) {
    std::string error;
    const auto rounds = parseRounds(GetParam().bytes, GetParam().offset, error);
    // Stops the test here on failure, since the loop below dereferences the result.
    ASSERT_TRUE(rounds) << error;
    std::vector<std::string> shown;
    for (const Round& r : *rounds) shown.push_back(show(r));
    // Comparing the whole list checks the number of rounds and their order along with their
    // fields.
    EXPECT_EQ(shown, GetParam().rounds);
}

// 轮次,开始,截止 / 第一轮,2026-03-02,2026-03-13 in GB18030, with CRLF.
const std::string gbRounds =
    "\xc2\xd6\xb4\xce,\xbf\xaa\xca\xbc,\xbd\xd8\xd6\xb9\r\n"
    "\xb5\xda\xd2\xbb\xc2\xd6,2026-03-02,2026-03-13\r\n";

// A round starts at the district's midnight, and its 截止 day counts in full, so deadlineEnd is the
// midnight after it. At +08:00, 2026-03-02 to 2026-03-13 becomes 03-01T16:00Z and 03-13T16:00Z.
// Each round's end is the start of the next by date, and the last stays open. West of UTC the
// shift goes the other way: at -03:30 midnight is 03:30Z, and the day after 2028-02-29 is 03-01.
// The empty first argument leaves the suite without a prefix; the lambda names the tests, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    , RoundsRead,
    testing::Values(
        ReadCase{"plusEight",
                 plusEight,
                 header + "第一轮,2026-03-02,2026-03-13\n第二轮,2026-03-16,2026-03-27\n",
                 {"第一轮|2026-03-01T16:00:00.000Z|2026-03-13T16:00:00.000Z|"
                  "2026-03-15T16:00:00.000Z",
                  "第二轮|2026-03-15T16:00:00.000Z|2026-03-27T16:00:00.000Z|open"}},
        // Sorted by 开始; a round of one day; a 截止 the day before the next 开始.
        ReadCase{"utcSortedByStart",
                 0,
                 header + "第三轮,2026-04-01,2026-04-01\n第一轮,2026-03-02,2026-03-15\n"
                          "第二轮,2026-03-16,2026-03-31\n",
                 {"第一轮|2026-03-02T00:00:00.000Z|2026-03-16T00:00:00.000Z|"
                  "2026-03-16T00:00:00.000Z",
                  "第二轮|2026-03-16T00:00:00.000Z|2026-04-01T00:00:00.000Z|"
                  "2026-04-01T00:00:00.000Z",
                  "第三轮|2026-04-01T00:00:00.000Z|2026-04-02T00:00:00.000Z|open"}},
        ReadCase{"westOfUtcOverALeapDay",
                 -(3 * 60 + 30),
                 header + "补测,2028-02-28,2028-02-29\n第二轮,2028-03-01,2028-03-02\n",
                 {"补测|2028-02-28T03:30:00.000Z|2028-03-01T03:30:00.000Z|"
                  "2028-03-01T03:30:00.000Z",
                  "第二轮|2028-03-01T03:30:00.000Z|2028-03-03T03:30:00.000Z|open"}},
        ReadCase{"firstYearFarEast",
                 14 * 60,
                 header + "第一轮,1970-01-01,1970-01-01\n",
                 {"第一轮|1969-12-31T10:00:00.000Z|1970-01-01T10:00:00.000Z|open"}},
        ReadCase{"lastYearFarWest",
                 -12 * 60,
                 header + "第一轮,2199-12-31,2199-12-31\n",
                 {"第一轮|2199-12-31T12:00:00.000Z|2200-01-01T12:00:00.000Z|open"}},
        ReadCase{"byteOrderMarkAndCrLf",
                 plusEight,
                 "\xEF\xBB\xBF轮次,开始,截止\r\n第一轮,2026-03-02,2026-03-13\r\n",
                 {"第一轮|2026-03-01T16:00:00.000Z|2026-03-13T16:00:00.000Z|open"}},
        ReadCase{"gb18030",
                 plusEight,
                 gbRounds,
                 {"第一轮|2026-03-01T16:00:00.000Z|2026-03-13T16:00:00.000Z|open"}},
        ReadCase{"quotedCellsColumnsInAnotherOrderOthersIgnored",
                 plusEight,
                 "备注,截止,\"轮次\",开始\n\"开学, \"\"第二周\"\"\n周五\",\"2026-03-13\", "
                 "\"第一轮，春季\" ,2026-03-02\n",
                 {"第一轮，春季|2026-03-01T16:00:00.000Z|2026-03-13T16:00:00.000Z|open"}},
        ReadCase{"blankRowsSkipped",
                 plusEight,
                 "\n" + header + "\n,,\n第一轮,2026-03-02,2026-03-13\n\r\n",
                 {"第一轮|2026-03-01T16:00:00.000Z|2026-03-13T16:00:00.000Z|open"}},
        ReadCase{"headerAlone", plusEight, header, {}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// One file that must be refused, with the exact message expected, line number included.
struct RefusalCase {
    const char* name;
    std::string bytes;
    std::string error;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RoundsRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(RoundsRefusal, Refuses) {
    std::string error;
    EXPECT_FALSE(parseRounds(GetParam().bytes, plusEight, error));
    // The whole text is compared, so a change in a message's wording has to be made here as well.
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    , RoundsRefusal,
    testing::Values(
        RefusalCase{"empty", "", "line 1: no column 轮次"},
        RefusalCase{"aColumnMissing", "\n轮次,开始\n第一轮,2026-03-02\n", "line 2: no column 截止"},
        RefusalCase{"aColumnTwice", "开始,轮次,开始,截止\n",
                    "line 1: the column 开始 is given twice"},
        RefusalCase{"noSuchDay", header + "第一轮,2026-02-30,2026-03-13\n",
                    "line 2: the 开始 \"2026-02-30\" is not a date (YYYY-MM-DD)"},
        RefusalCase{"noSuchMonth", header + "第一轮,2026-03-02,2026-13-01\n",
                    "line 2: the 截止 \"2026-13-01\" is not a date (YYYY-MM-DD)"},
        RefusalCase{"notALeapYear", header + "第一轮,2027-02-29,2027-03-13\n",
                    "line 2: the 开始 \"2027-02-29\" is not a date (YYYY-MM-DD)"},
        RefusalCase{"digitsNotPadded", header + "第一轮,2026-1-5,2026-01-16\n",
                    "line 2: the 开始 \"2026-1-5\" is not a date (YYYY-MM-DD)"},
        RefusalCase{"slashes", header + "第一轮,2026/03/02,2026-03-13\n",
                    "line 2: the 开始 \"2026/03/02\" is not a date (YYYY-MM-DD)"},
        RefusalCase{"aTimeAfterTheDay", header + "第一轮,2026-03-02,2026-03-13 18:00\n",
                    "line 2: the 截止 \"2026-03-13 18:00\" is not a date (YYYY-MM-DD)"},
        RefusalCase{"noDeadline", header + "第一轮,2026-03-02\n",
                    "line 2: the 截止 \"\" is not a date (YYYY-MM-DD)"},
        RefusalCase{"beforeTheFirstYear", header + "第一轮,1969-12-31,1970-01-05\n",
                    "line 2: the 开始 1969-12-31 is not in the years 1970 to 2199"},
        RefusalCase{"pastTheLastYear", header + "第一轮,2199-12-20,2200-01-05\n",
                    "line 2: the 截止 2200-01-05 is not in the years 1970 to 2199"},
        RefusalCase{"deadlineBeforeStart", header + "第一轮,2026-03-02,2026-03-01\n",
                    "line 2: the 截止 2026-03-01 is before the 开始 2026-03-02"},
        RefusalCase{"anEmptyName", header + "第一轮,2026-03-02,2026-03-13\n , 2026-03-16,\n",
                    "line 3: the name is empty"},
        RefusalCase{"aLineBreakInAName", header + "\"第一\n轮\",2026-03-02,2026-03-13\n",
                    "line 2: the 轮次 cell holds a line break"},
        RefusalCase{"aNameTwice",
                    header + "第一轮,2026-03-02,2026-03-13\n第一轮,2026-03-16,2026-03-27\n",
                    "line 3: the name \"第一轮\" is given twice (line 2)"},
        // The blank row puts the second round on line 4.
        RefusalCase{"aStartTwice",
                    header + "第一轮,2026-03-02,2026-03-13\n\n补测,2026-03-02,2026-03-03\n",
                    "line 4: the 开始 2026-03-02 is also that of \"第一轮\" (line 2)"},
        RefusalCase{"aDeadlineOnTheNextStart",
                    header + "第一轮,2026-03-02,2026-03-16\n第二轮,2026-03-16,2026-03-27\n",
                    "line 2: the 截止 2026-03-16 of \"第一轮\" is not before the 开始 2026-03-16 "
                    "of \"第二轮\" (line 3)"},
        // Rounds in the file out of their order: the 截止 at fault is on the later line.
        RefusalCase{"aDeadlinePastTheNextStartOutOfOrder",
                    header + "第二轮,2026-03-16,2026-03-27\n第一轮,2026-03-02,2026-03-20\n",
                    "line 3: the 截止 2026-03-20 of \"第一轮\" is not before the 开始 2026-03-16 "
                    "of \"第二轮\" (line 2)"},
        RefusalCase{"moreCellsThanTheHeader", header + "第一轮,2026-03-02,2026-03-13,周五\n",
                    "line 2: the row has more cells than the header's 3"},
        RefusalCase{"aControlCharacter", header + "第一\x1B轮,2026-03-02,2026-03-13\n",
                    "line 2: the 轮次 cell holds a control character (U+001B)"},
        RefusalCase{"neitherUtf8NorGb18030", header + "第一轮,2026-03-02,2026-03-13\n\xFF,,\n",
                    "line 3: the text is neither UTF-8 nor GB18030 (GB18030 fails at line 1)"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(RoundsFile, ReadFromDisk) {
    // TempDir() ends with a path separator, so the name can follow directly.
    const std::string path = testing::TempDir() + "rounds_test.csv";
    std::string error;
    { std::ofstream(path, std::ios::binary) << gbRounds; }
    // The stream above is a temporary, closed at the end of its own statement, so the file is
    // complete before it is read. Binary mode keeps the CR LF pairs as they are on every platform.
    const auto rounds = readRounds(path, 0, error);
    ASSERT_TRUE(rounds) << error;
    ASSERT_EQ(rounds->size(), 1u);
    // At offset 0 the days start at 00:00Z, and the deadline's end is the midnight after 03-13.
    EXPECT_EQ(show(rounds->front()),
              "第一轮|2026-03-02T00:00:00.000Z|2026-03-14T00:00:00.000Z|open");

    { std::ofstream(path, std::ios::binary) << header << "第一轮,2026-03-02,2026-03-32\n"; }
    EXPECT_FALSE(readRounds(path, 0, error));
    // A fault in the content gets the path put before the parser's own message.
    EXPECT_EQ(error, path + " line 2: the 截止 \"2026-03-32\" is not a date (YYYY-MM-DD)");
    // With the file gone, the next read fails at opening it instead of parsing it. error still
    // holds the message above, so the last check also shows that it is replaced.
    std::filesystem::remove(path);

    EXPECT_FALSE(readRounds(path, 0, error));
    EXPECT_EQ(error, "cannot read the rounds from " + path);
}

// Two rounds, the second the last and open: 03-02 to 03-13 due, then 03-16 to 03-20 due.
const std::string twoRounds =
    header + "第一轮,2026-03-02,2026-03-13\n第二轮,2026-03-16,2026-03-20\n";

// A moment and what it should come to: the index of its round in twoRounds and its label there.
struct MomentCase {
    const char* name;
    const char* at;  // on the district's clock
    // nullopt stands for a moment before the first start, which is in neither round.
    std::optional<std::size_t> round;
    const char* timeliness;  // its label in that round; none outside every round
    friend void PrintTo(const MomentCase& c, std::ostream* os) { *os << c.name; }
};

// Each moment on the district's clock at several offsets: the answers are the same at each.
class RoundsMoment : public testing::TestWithParam<std::tuple<int, MomentCase>> {};

TEST_P(RoundsMoment, FallsIn) {
    const auto& [offset, c] = GetParam();
    // The rounds and the moment are both shifted by the same offset, so their relation, and with
    // it the answer, does not depend on it.
    const std::vector<Round> rounds = mustParse(twoRounds, offset);
    ASSERT_EQ(rounds.size(), 2u);
    const auto now = districtMoment(c.at, offset);
    // The same instant in two forms: roundAt() takes the stored text and currentRound() the
    // clock's time point. Both must give the same round.
    const std::string moment = storedTime(now);
    EXPECT_EQ(roundAt(rounds, moment), c.round) << moment;
    EXPECT_EQ(currentRound(rounds, now), c.round) << moment;
    // In its own round it is on time or late; in every other it is nothing.
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const auto t = timeliness(rounds[i], moment);
        // An empty optional never equals an index, so for a moment outside both rounds each of
        // them takes the else branch.
        if (c.round == i) {
            // timeliness() gives nothing outside the round, so this has to hold before the label
            // is read from it.
            ASSERT_TRUE(t) << moment << " in " << show(rounds[i]);
            EXPECT_EQ(timelinessLabel(*t), c.timeliness) << moment;
        } else {
            EXPECT_FALSE(t) << moment << " in " << show(rounds[i]);
        }
    }
}

// Combine runs each of the 8 moments at each of the 3 offsets, 24 tests in all. The moments sit on
// both sides of each limit: 03-13 23:59:59.999 is on time and one millisecond later is late. Late
// reports still belong to the first round up to 03-16 00:00, when the second begins. The second
// round has no end, so a moment in 2027 is still in it, and late.
INSTANTIATE_TEST_SUITE_P(
    , RoundsMoment,
    testing::Combine(
        testing::Values(plusEight, 0, -(3 * 60 + 30)),
        testing::Values(
            MomentCase{"beforeTheFirstStart", "2026-03-01 23:59:59.999", std::nullopt, nullptr},
            MomentCase{"atTheFirstStart", "2026-03-02 00:00:00.000", 0, "按时"},
            MomentCase{"lastOfTheDeadline", "2026-03-13 23:59:59.999", 0, "按时"},
            MomentCase{"dayAfterTheDeadline", "2026-03-14 00:00:00.000", 0, "逾期"},
            MomentCase{"beforeTheNextStart", "2026-03-15 23:59:59.999", 0, "逾期"},
            MomentCase{"atTheNextStart", "2026-03-16 00:00:00.000", 1, "按时"},
            MomentCase{"pastTheLastDeadline", "2026-03-21 00:00:00.000", 1, "逾期"},
            MomentCase{"longAfterTheLastStillItsRound", "2027-09-01 12:00:00.000", 1, "逾期"})),
    [](const testing::TestParamInfo<std::tuple<int, MomentCase>>& info) {
        // A test name may not hold a minus sign, so the sign is spelled out: -210 gives
        // "_minus210" and 0 gives "_plus0". Without the offset in it, the names would repeat for
        // each offset.
        const int offset = std::get<0>(info.param);
        return std::string(std::get<1>(info.param).name) + "_" + (offset < 0 ? "minus" : "plus") +
               std::to_string(offset < 0 ? -offset : offset);
    });

TEST(RoundsEmpty, NoRound) {
    // With no rounds there is no index to give, whatever the moment.
    EXPECT_EQ(roundAt({}, "2026-03-02T00:00:00.000Z"), std::nullopt);
    EXPECT_EQ(currentRound({}, std::chrono::system_clock::now()), std::nullopt);
}

// The times at which one school's reports came in, and the label of the standing they add up to.
struct StatusCase {
    const char* name;
    std::vector<const char*> reports;  // received, on the district's clock
    std::string_view status;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class RoundStatusOf : public testing::TestWithParam<StatusCase> {};

// A school's standing in the first of twoRounds at +08:00, whichever order its reports come in.
TEST_P(RoundStatusOf, School) {
    const std::vector<Round> rounds = mustParse(twoRounds, plusEight);
    ASSERT_EQ(rounds.size(), 2u);
    std::vector<std::string> received;
    for (const char* at : GetParam().reports)
        received.push_back(storedTime(districtMoment(at, plusEight)));
    // Counted once from the whole list, in the order given.
    EXPECT_EQ(statusLabel(roundStatus(rounds[0], received)), GetParam().status);
    // Then counted again one report at a time, starting from missing and going backwards. In the
    // last case the late 03-15 comes first, the on-time 03-13 raises the standing, and the late
    // 03-14 must not lower it again. A report outside the round must leave it as it was.
    RoundStatus kept = RoundStatus::missing;
    for (auto at = received.rbegin(); at != received.rend(); ++at)
        kept = withReport(kept, rounds[0], *at);
    EXPECT_EQ(statusLabel(kept), GetParam().status) << "counted newest first";
}

// The limits are those of the moments above: the first instant of 03-02 is on time, the last of
// 03-15 is late, and 03-16 00:00 belongs to the next round. Reports on either side of the round
// neither add to the standing nor hide a late one inside it.
INSTANTIATE_TEST_SUITE_P(
    , RoundStatusOf,
    testing::Values(StatusCase{"noReports", {}, "未上报"},
                    StatusCase{"onlyOutsideTheRound",
                               {"2026-03-01 23:59:59.999", "2026-03-16 00:00:00.000"},
                               "未上报"},
                    StatusCase{"onTimeAtTheStart", {"2026-03-02 00:00:00.000"}, "按时上报"},
                    StatusCase{"lateOnTheLastDay", {"2026-03-15 23:59:59.999"}, "逾期上报"},
                    StatusCase{"lateAmongReportsOutside",
                               {"2026-03-01 12:00:00.000", "2026-03-14 00:00:00.000",
                                "2026-03-17 09:00:00.000"},
                               "逾期上报"},
                    StatusCase{"anyOnTimeOutweighsLate",
                               {"2026-03-14 08:00:00.000", "2026-03-13 23:59:59.999",
                                "2026-03-15 08:00:00.000"},
                               "按时上报"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// One school's flags in a round and in the round before it, with the change and label expected for
// the flag asked about.
struct ChangeCase {
    const char* name;
    // An empty list differs from none: Flags{} is a report that raised nothing, nullopt is no
    // report at all.
    std::optional<std::vector<std::string>> now, before;  // none: no report in that round
    FlagChange change;
    std::string_view label;
    friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class RoundsFlagChange : public testing::TestWithParam<ChangeCase> {};

// The flag asked about is a copy of its name, so a flag matches by its text.
TEST_P(RoundsFlagChange, SinceThePreviousRound) {
    // Has its own storage, so comparing addresses instead of characters would fail here.
    const std::string flag(flagNames[0]);
    // Makes the views that flagChange() takes and keeps a missing report missing. The views point
    // into the test's parameter, which outlives them.
    const auto views = [](const std::optional<std::vector<std::string>>& flags) {
        std::optional<std::vector<std::string_view>> out;
        if (flags) out.emplace(flags->begin(), flags->end());
        return out;
    };
    const auto now = views(GetParam().now), before = views(GetParam().before);
    // A null pointer tells flagChange() that the round had no report. The other pointers go into
    // the local optionals, which live past the call.
    const FlagChange change = flagChange(flag, now ? &*now : nullptr, before ? &*before : nullptr);
    EXPECT_EQ(change, GetParam().change);
    EXPECT_EQ(changeLabel(change), GetParam().label);
}

// raised must stay the same entry of flagNames as the flag the test above asks about; other only
// has to be a different one.
const std::string raised(flagNames[0]), other(flagNames[4]);
using Flags = std::vector<std::string>;

// Whether there was a report is settled before the flags are compared. Without one now the answer
// is noReport, even when the round before had none either. Without one before it is
// noPreviousReport, whether or not the flag is raised now, so a flag is not called new for lack of
// anything to compare with. notRaised and noReport both have an empty label, so only the
// enumerator tells them apart.
INSTANTIATE_TEST_SUITE_P(
    , RoundsFlagChange,
    testing::Values(
        ChangeCase{"appeared", Flags{other, raised}, Flags{other}, FlagChange::appeared, "新出现"},
        ChangeCase{"fixed", Flags{other}, Flags{raised, other}, FlagChange::fixed, "已解决"},
        ChangeCase{"persisting", Flags{raised}, Flags{raised}, FlagChange::persisting, "仍存在"},
        ChangeCase{"otherFlagsOnly", Flags{other}, Flags{other}, FlagChange::notRaised, ""},
        ChangeCase{"noFlagsEitherTime", Flags{}, Flags{}, FlagChange::notRaised, ""},
        ChangeCase{"noPreviousReportRaisedNow", Flags{raised}, std::nullopt,
                   FlagChange::noPreviousReport, "上轮未上报"},
        ChangeCase{"noPreviousReportNotRaised", Flags{}, std::nullopt, FlagChange::noPreviousReport,
                   "上轮未上报"},
        ChangeCase{"noReportNowRaisedBefore", std::nullopt, Flags{raised}, FlagChange::noReport,
                   ""},
        ChangeCase{"noReportEitherTime", std::nullopt, std::nullopt, FlagChange::noReport, ""}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace netcheck::collector
