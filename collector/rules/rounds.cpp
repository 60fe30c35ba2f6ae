// Reading the district's rounds, and what a moment, a report and a flag come to in them.
#include "rules/rounds.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "rules/district_time.h"
#include "rules/setting_csv.h"
#include "rules/setting_file.h"

namespace netcheck::collector {
namespace {

// The order matters: Column indexes this array and also names the cell that csvCell reads, so the
// two lists must change together.
constexpr std::array<std::string_view, 3> columnNames = {"轮次", "开始", "截止"};
enum Column { nameColumn, startColumn, dueColumn };

// Every day of these years is a moment the system clock holds (its nanoseconds run out in
// 2262), and gives stored times of one width at any offset, so that they compare as text.
constexpr int firstYear = 1970, lastYear = 2199;

// The decimal number of `text`, all digits, or -1.
int number(std::string_view text) {
    // Callers pass slices of at most four digits, so the sum stops at 9999 and cannot overflow an
    // int. A sign or a space counts as a non-digit, so a negative result means only that the text
    // was not a number.
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A day as YYYY-MM-DD; none when it is not one, with `why` saying so after the column's name.
std::optional<std::chrono::sys_days> parseDay(std::string_view text, std::string& why) {
    using namespace std::chrono;
    // The length is tested first, which keeps the reads at positions 4 and 7 inside the text; an
    // unshaped text turns all three parts into -1.
    const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-';
    const int y = shaped ? number(text.substr(0, 4)) : -1;
    const int m = shaped ? number(text.substr(5, 2)) : -1;
    const int d = shaped ? number(text.substr(8, 2)) : -1;
    // The negative tests come before the casts to unsigned, and ok() then settles the calendar:
    // 2028-02-29 passes, while 2026-02-29 and 2026-04-31 are refused.
    if (y < 0 || m < 0 || d < 0 ||
        !year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}
             .ok()) {
        ((why = '"') += text) += "\" is not a date (YYYY-MM-DD)";
        return std::nullopt;
    }
    if (y < firstYear || y > lastYear) {
        why = std::string(text) + " is not in the years " + std::to_string(firstYear) + " to " +
              std::to_string(lastYear);
        return std::nullopt;
    }
    return sys_days(
        year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}});
}

// A row that passed the checks on its own. The dates are kept twice: as days to sort and compare,
// and as typed for messages and for the finished Round.
struct ReadRound {
    int line;
    std::string name, startText, dueText;
    std::chrono::sys_days start{}, due{};
};

}  // namespace

// Works in two passes: each row is checked by itself and against the names and starts already
// seen, then the rounds are sorted and neighbours compared. Rows may therefore come in any order.
// The first fault ends the reading, and no partial list is returned.
std::optional<std::vector<Round>> parseRounds(std::string_view bytes, int utcOffsetMinutes,
                                              std::string& error) {
    const auto table = readCsvTable(bytes, columnNames, error);
    if (!table) return std::nullopt;

    std::vector<ReadRound> read;
    std::unordered_map<std::string, int> names;
    std::unordered_map<int, std::size_t> starts;  // days since the epoch -> its round in `read`
    for (auto row = table->rows.begin() + table->header + 1; row != table->rows.end(); ++row) {
        const std::string where = lineText(row->line);
        if (!csvRowFits(*table, *row, error)) return std::nullopt;
        if (blankRow(*row)) continue;
        const std::string& name = csvCell(*table, *row, nameColumn);
        if (name.empty()) {
            error = where + "the name is empty";
            return std::nullopt;
        }
        if (name.find('\n') != std::string::npos) {
            error = where + csvCellName(*table, nameColumn) + " holds a line break";
            return std::nullopt;
        }
        ReadRound round{.line = row->line,
                        .name = name,
                        .startText = csvCell(*table, *row, startColumn),
                        .dueText = csvCell(*table, *row, dueColumn)};
        // On failure the epoch day is stored merely to fill the field; the caller returns before
        // using it.
        const auto day = [&](Column column, std::chrono::sys_days& into) {
            std::string why;
            const auto parsed =
                parseDay(column == startColumn ? round.startText : round.dueText, why);
            if (!parsed) error = where + "the " + std::string(columnNames[column]) + " " + why;
            into = parsed.value_or(std::chrono::sys_days{});
            return parsed.has_value();
        };
        // The short circuit keeps the message about the start when both dates are bad, since the
        // second call would overwrite it.
        if (!day(startColumn, round.start) || !day(dueColumn, round.due)) return std::nullopt;
        // Equal days are allowed and make a round of one day.
        if (round.due < round.start) {
            error = where + "the 截止 " + round.dueText + " is before the 开始 " + round.startText;
            return std::nullopt;
        }
        // emplace leaves an existing entry alone, so on a repeat the iterator gives the line where
        // the name first stood.
        if (const auto [it, added] = names.emplace(name, row->line); !added) {
            error = where + "the name \"" + name + "\" is given twice (line " +
                    std::to_string(it->second) + ")";
            return std::nullopt;
        }
        const auto epochDay = static_cast<int>(round.start.time_since_epoch().count());
        // read.size() is the index this round is about to get. It stays right because every path
        // from here either returns or reaches the push_back.
        if (const auto [it, added] = starts.emplace(epochDay, read.size()); !added) {
            const ReadRound& other = read[it->second];
            error = where + "the 开始 " + round.startText + " is also that of \"" + other.name +
                    "\" (line " + std::to_string(other.line) + ")";
            return std::nullopt;
        }
        read.push_back(std::move(round));
    }

    // Starts are unique by now, so there are no ties whose order could vary.
    std::sort(read.begin(), read.end(),
              [](const ReadRound& a, const ReadRound& b) { return a.start < b.start; });
    // Turns local midnight into UTC: with an offset of 480 minutes, 2026-03-02 begins at 16:00 UTC
    // on 2026-03-01.
    const auto at = [&](std::chrono::sys_days day) {
        return storedTime(day - std::chrono::minutes(utcOffsetMinutes));
    };
    std::vector<Round> rounds;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const ReadRound& round = read[i];
        // The deadline is the midnight after the due day, an exclusive bound, so that the whole
        // due day still counts as on time. The end starts empty, and the last round keeps it so.
        Round made{round.name, at(round.start), at(round.due + std::chrono::days(1)),
                   {},         round.startText, round.dueText};
        if (i + 1 < read.size()) {
            const ReadRound& next = read[i + 1];
            // Both days belong to their rounds, so a due day equal to the next start is already an
            // overlap. Comparing neighbours is enough, because the list is sorted and no round is
            // due before it starts.
            if (round.due >= next.start) {
                error = lineText(round.line) + "the 截止 " + round.dueText + " of \"" + round.name +
                        "\" is not before the 开始 " + next.startText + " of \"" + next.name +
                        "\" (line " + std::to_string(next.line) + ")";
                return std::nullopt;
            }
            // A round runs on until the next begins. Due on 6 March with the next starting on 9
            // March, it takes reports of 7 and 8 March as late; due on 8 March, it has no late
            // time at all.
            made.end = at(next.start);
        }
        rounds.push_back(std::move(made));
    }
    // A table with no rounds below its header gives an empty list, which is distinct from none,
    // the sign of an error.
    return rounds;
}

std::optional<std::vector<Round>> readRounds(const std::string& path, int utcOffsetMinutes,
                                             std::string& error) {
    const auto bytes = readSettingFile(path);
    if (!bytes) {
        error = "cannot read the rounds from " + path;
        return std::nullopt;
    }
    auto rounds = parseRounds(*bytes, utcOffsetMinutes, error);
    if (!rounds) error = path + " " + error;
    return rounds;
}

// Needs the rounds sorted by start, as parseRounds returns them, and a moment in the stored text
// form. A moment equal to a start belongs to the round starting then.
std::optional<std::size_t> roundAt(const std::vector<Round>& rounds, std::string_view moment) {
    // The first round that starts after the moment; the one before it holds the moment.
    const auto after = std::upper_bound(
        rounds.begin(), rounds.end(), moment,
        [](std::string_view m, const Round& round) { return m < std::string_view(round.start); });
    // Covers an empty list too, and keeps the subtraction below from going to -1 and wrapping to a
    // huge index.
    if (after == rounds.begin()) return std::nullopt;
    return static_cast<std::size_t>(after - rounds.begin() - 1);
}

std::optional<std::size_t> currentRound(const std::vector<Round>& rounds,
                                        std::chrono::system_clock::time_point now) {
    return roundAt(rounds, storedTime(now));
}

std::string_view timelinessLabel(Timeliness timeliness) {
    return timeliness == Timeliness::onTime ? onTimeLabel : lateLabel;
}

// None means the report lies outside the round, which is not the same as late. Each bound is
// exclusive at its upper side: a report at exactly deadlineEnd is late, and one at exactly end
// belongs to the next round.
std::optional<Timeliness> timeliness(const Round& round, std::string_view receivedAt) {
    if (receivedAt < std::string_view(round.start)) return std::nullopt;
    if (round.end && receivedAt >= std::string_view(*round.end)) return std::nullopt;
    return receivedAt < std::string_view(round.deadlineEnd) ? Timeliness::onTime : Timeliness::late;
}

std::string_view statusLabel(RoundStatus status) {
    switch (status) {
        case RoundStatus::onTime:
            return onTimeStatusLabel;
        case RoundStatus::late:
            return lateStatusLabel;
        case RoundStatus::missing:
            break;
    }
    return missingStatusLabel;
}

// The status can only rise in the order of RoundStatus's enumerators, so reports may be folded in
// any order. Reordering that enum would change which status wins.
RoundStatus withReport(RoundStatus status, const Round& round, std::string_view receivedAt) {
    const auto t = timeliness(round, receivedAt);
    if (!t) return status;
    return std::max(status, *t == Timeliness::onTime ? RoundStatus::onTime : RoundStatus::late);
}

// With no reports, or none inside the round, the status stays missing.
RoundStatus roundStatus(const Round& round, std::span<const std::string> receivedAt) {
    RoundStatus status = RoundStatus::missing;
    for (const std::string& at : receivedAt) status = withReport(status, round, at);
    return status;
}

std::string_view changeLabel(FlagChange change) {
    switch (change) {
        case FlagChange::appeared:
            return appearedLabel;
        case FlagChange::fixed:
            return fixedLabel;
        case FlagChange::persisting:
            return persistingLabel;
        case FlagChange::noPreviousReport:
            return noPreviousReportLabel;
        case FlagChange::noReport:
        case FlagChange::notRaised:
            break;
    }
    return "";
}

// A null list means no report, while an empty one is a report that raised nothing. With an empty
// list before and the flag present now, the result is appeared; with null before, it is
// noPreviousReport even if the flag is raised. When both are null, noReport wins because now is
// tested first.
FlagChange flagChange(std::string_view flag, const std::vector<std::string_view>* now,
                      const std::vector<std::string_view>* before) {
    if (!now) return FlagChange::noReport;
    if (!before) return FlagChange::noPreviousReport;
    const auto raised = [&](const std::vector<std::string_view>& flags) {
        return std::find(flags.begin(), flags.end(), flag) != flags.end();
    };
    const bool isRaised = raised(*now), wasRaised = raised(*before);
    if (isRaised && wasRaised) return FlagChange::persisting;
    if (isRaised) return FlagChange::appeared;
    return wasRaised ? FlagChange::fixed : FlagChange::notRaised;
}

}  // namespace netcheck::collector
