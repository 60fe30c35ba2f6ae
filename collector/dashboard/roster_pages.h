// The dashboard by the district's roster: which schools have reported, under which names, and
// the names that match no school. Every roster text is escaped like a report's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/flags.h"
#include "rules/roster_tally.h"
#include "rules/round_tally.h"

namespace netcheck::collector {

// The order of the school view by the roster: the roster's, or by each school's latest report
// (newest or oldest first), those without one after the others or before them.
enum class RosterOrder { roster, newest, oldest };

// The school view by the roster: its filters and its page (of schoolsPerPage schools).
struct RosterQuery {
    RosterOrder order = RosterOrder::roster;
    RosterFilter filter;
    std::size_t flag = flagNames.size();  // the filter's flag as an index; size(): any
    StatusFilter status = StatusFilter::any;
    std::optional<FlagChange> change;  // schools where the flag (any, without one) changed so
    long long page = 1;
};

// What a page shows of the rounds.
struct RoundPage {
    std::vector<std::string> rounds;  // every round's name, for the selector; none: no rounds
    std::string selected;             // the round shown, or "all"
    bool byRound = false;  // a round's schools, with their entries in it; else every report
    // "&round=..." for a link that stays in the round; "" without rounds.
    std::string link() const;
    // The selector, a form of its own that keeps the page's other filters.
    std::string selector(std::string_view action) const;
};

// A roster school on a page: what came under its names, its entry in the round shown (by
// round), and its latest report's diagnosis when it has reported.
struct RosterRow {
    std::size_t school;
    const RosterEntry* entry;
    const RoundEntry* inRound = nullptr;
    Diagnosis diagnosis;
};

// How many there are ("共 N" and what they are), which page this is, and links to the pages
// before and after (`link` of a page number, ready for an attribute).
std::string pageLinks(long long page, long long total, long long perPage, std::string_view what,
                      const std::function<std::string(long long)>& link);

// A school's members in a round (round_status, reported_before, changes), to follow the others
// of its JSON object: a text that begins with a comma's place, ready for ",".
std::string roundMembers(const RoundEntry& entry);
// What became of a school's flags since the previous round, as a page shows it: each flag new
// and fixed, or that it did not report then; nothing when it has not reported now.
std::string changesText(const RoundEntry& entry);

// `unmatched`: how many names match no school of the roster (none for a 片区 head's part).
std::string rosterSchoolsPage(const RosterQuery& q, const Roster& roster,
                              std::optional<long long> unmatched,
                              const std::vector<RosterRow>& rows, long long total, int utcOffset,
                              const RoundPage& round);
std::string rosterSchoolsJson(const RosterQuery& q, const Roster& roster,
                              const std::vector<RosterRow>& rows, long long total, int utcOffset,
                              const RoundPage& round);

// An unmatched name on a page, with the roster schools it may have meant.
struct UnmatchedRow {
    const UnmatchedName* name;
    std::vector<std::size_t> suggestions;
};
inline constexpr long long namesPerPage = 200;

std::string unmatchedPage(const Roster& roster, const std::vector<UnmatchedRow>& rows,
                          long long page, long long total, int utcOffset);
std::string unmatchedJson(const Roster& roster, const std::vector<UnmatchedRow>& rows,
                          long long page, long long total, int utcOffset);

// The roster's own rows of some of its schools (`schools`, indices into roster.schools, in the
// order given), for a spreadsheet: the roster's header row, then each school's row, every cell
// as the roster gave it, each written as the export writes cells (quoted, defused).
std::string rosterRowsCsv(const Roster& roster, const std::vector<std::size_t>& schools);

// The overview's part: how many roster schools have reported, a bar per 片区, and how many
// names match none.
// Its links keep `kept` ("&round=all" with rounds, or "").
std::string completionSection(const Completion& completion, const std::string& kept = "");

}  // namespace netcheck::collector
