// The district's rounds: the weeks in which every school runs the check, each with the last day
// for a report on time, and what a school's reports and flags come to in a round.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::collector {

// A round's times are stored times (see storedTime), as a stored report's receivedAt is, so that a
// report's time compares with them as text and the store can select a round's reports by them.
struct Round {
    std::string name;
    std::string start;               // 00:00 of its 开始 at the district's offset
    std::string deadlineEnd;         // 00:00 of the day after its 截止
    std::optional<std::string> end;  // the next round's start; none for the last, which stays open
    std::string firstDay, lastDay;   // its 开始 and 截止 as given, YYYY-MM-DD
};

// The rounds from a CSV file, read as the roster is (UTF-8 or GB18030, LF or CRLF, quoted cells,
// cells trimmed, blank rows skipped): a header names the columns 轮次 (the round's name), 开始
// (its first day) and 截止 (its last day for a report on time), in any order, each once; other
// columns are ignored. Days are "YYYY-MM-DD" at `utcOffsetMinutes` east of UTC (as
// parseUtcOffset gives it). The rounds come in the order of their 开始, each running until the
// next one's.
//
// None, with `error` beginning "line N: ", for what the roster's reading refuses of any setting
// file (the encoding, quoting, a control character, a cell past the header's); a column missing
// or given twice; a name that is empty or holds a line break; a 开始 or 截止 that is not a real
// day as YYYY-MM-DD, or is outside the years 1970 to 2199; a 截止 before its 开始; a name or a 开始
// given twice; a 截止 on or after the next round's 开始 (on the line of that 截止). A file with a
// header and no rounds has none.
std::optional<std::vector<Round>> parseRounds(std::string_view bytes, int utcOffsetMinutes,
                                              std::string& error);

// The same, read from a file; `error` begins with the file's name.
std::optional<std::vector<Round>> readRounds(const std::string& path, int utcOffsetMinutes,
                                             std::string& error);

// The round a moment (a stored time) falls in, as an index into `rounds`; none before the
// first.
std::optional<std::size_t> roundAt(const std::vector<Round>& rounds, std::string_view moment);

// The current round at `now`: the last whose 开始 is not after today at the district's offset
// (its start is that day's 00:00 there); none before the first.
std::optional<std::size_t> currentRound(const std::vector<Round>& rounds,
                                        std::chrono::system_clock::time_point now);

// A report in its round: on time from the round's start until the end of its 截止, late after
// that until the next round.
enum class Timeliness { onTime, late };
inline constexpr std::string_view onTimeLabel = "按时";
inline constexpr std::string_view lateLabel = "逾期";
std::string_view timelinessLabel(Timeliness timeliness);

// How a report received at `receivedAt` (a stored time) stands in `round`; none when it was
// received in another round, or before the first.
std::optional<Timeliness> timeliness(const Round& round, std::string_view receivedAt);

// A roster school in a round: on time when any of its reports in the round came on time, else
// late when any came late, else missing. Each is better than the one before it, so a status kept
// as reports arrive only ever rises.
enum class RoundStatus { missing, late, onTime };
inline constexpr std::string_view onTimeStatusLabel = "按时上报";
inline constexpr std::string_view lateStatusLabel = "逾期上报";
inline constexpr std::string_view missingStatusLabel = "未上报";
std::string_view statusLabel(RoundStatus status);

// The status once a report received at `receivedAt` is counted with those before it.
RoundStatus withReport(RoundStatus status, const Round& round, std::string_view receivedAt);

// The status of a school whose reports were received at `receivedAt` (stored times, any order).
RoundStatus roundStatus(const Round& round, std::span<const std::string> receivedAt);

// What became of one flag since the previous round, from a school's latest report in each.
enum class FlagChange {
    noReport,          // no report in this round: nothing to say
    noPreviousReport,  // a report now, none in the previous round
    notRaised,         // raised neither then nor now
    appeared,          // raised now, not then
    fixed,             // raised then, not now
    persisting,        // raised then and now
};
inline constexpr std::string_view appearedLabel = "新出现";
inline constexpr std::string_view fixedLabel = "已解决";
inline constexpr std::string_view persistingLabel = "仍存在";
inline constexpr std::string_view noPreviousReportLabel = "上轮未上报";
// "" for noReport and notRaised, which a view shows no label for.
std::string_view changeLabel(FlagChange change);

// `now` and `before` are the flags (as Diagnosis::flags holds them) of the school's latest
// report in this round and in the previous one; null where it has none.
FlagChange flagChange(std::string_view flag, const std::vector<std::string_view>* now,
                      const std::vector<std::string_view>* before);

}  // namespace netcheck::collector
