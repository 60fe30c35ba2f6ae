// The schools as the roster knows them: every typed name's summary put on its roster school,
// and the names that match none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/roster.h"
#include "rules/rows.h"

namespace netcheck::collector {

// One roster school and what came under its names.
struct RosterEntry {
    long long reports = 0;                // under all its names
    std::string firstAt;                  // the earliest first report under any of them
    std::optional<SchoolRow> latest;      // the name whose latest report is the latest
    std::vector<std::string> reportedAs;  // the names typed, in the order they were added
    bool reported() const { return latest.has_value(); }
};

struct UnmatchedName {
    std::string name;
    long long reports = 0;
    std::string latestAt;
};

// What the stored schools come to by the roster. Typed names are added one by one, so the
// reports of a district's history are never held at once: a roster school keeps one latest
// report, an unmatched name none.
struct RosterTally {
    const Roster* roster;
    std::vector<RosterEntry> schools;  // as roster.schools
    std::vector<UnmatchedName> unmatched;

    explicit RosterTally(const Roster& r) : roster(&r), schools(r.schools.size()) {}
    void add(const SchoolRow& row);
};

// The roster schools a view lists: those of one 片区 ("" for all; an area's own name, or
// noArea for the schools without one), reported or not (any when empty), whose name, alias or
// id holds `text` once both are normalised, and with a flag among their latest report's.
struct RosterFilter {
    std::string area;
    std::optional<bool> reported;
    std::string text;
    std::string_view flag;  // "" for any
};
inline constexpr std::string_view noArea = "未分片区";

// The 片区 a roster's view offers to filter by: each in the order of its first school, then
// noArea when a school has none.
std::vector<std::string> rosterAreas(const Roster& roster);

// Whether a filter lists a roster school, given the flags of its latest report; the filter's
// text is normalised once for every school it is asked of.
class RosterMatcher {
  public:
    RosterMatcher(const RosterTally& tally, const RosterFilter& filter);
    bool operator()(std::size_t school, const std::vector<std::string_view>& flags) const;
    // The same told whether the school reported and which flags its latest report raises (bit f
    // for flagNames[f]), for schools that are not in a tally.
    RosterMatcher(const Roster& roster, const RosterFilter& filter);
    bool operator()(std::size_t school, bool reported, unsigned flagBits) const;

  private:
    const RosterTally* tally_;
    const Roster& roster_;
    const RosterFilter& filter_;
    std::u32string text_;
};

// A 片区 and how many of its schools have reported.
struct AreaCompletion {
    std::string area;
    long long reported = 0, missing = 0;
};

// Every 片区 in the order of the roster's first school in it; schools without one last, as
// noArea.
std::vector<AreaCompletion> completionByArea(const RosterTally& tally);

// How far the roster's schools have reported: of how many, each 片区 (as completionByArea), and
// the names that match none (none for a 片区 head, who sees no such name).
struct Completion {
    long long schools = 0, reported = 0;
    std::optional<long long> unmatched;
    std::vector<AreaCompletion> areas;
};
Completion completionOf(const RosterTally& tally);

}  // namespace netcheck::collector
