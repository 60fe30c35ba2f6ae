// The schools in a round beside the previous one: each school's status, the flags of its latest
// report in each of the two rounds, what became of each flag, and the counts the overview and
// the district's tools show per 片区 and per flag.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rules/carrier_ranges.h"
#include "rules/flags.h"
#include "rules/roster_tally.h"
#include "rules/rounds.h"
#include "rules/rows.h"

namespace netcheck::collector {

// One school in a round.
struct RoundEntry {
    RoundStatus status = RoundStatus::missing;
    std::vector<std::string_view> flags;                  // of its latest report in the round
    std::optional<std::vector<std::string_view>> before;  // the same in the previous round
    std::string exitCarrier;  // of its latest report in the round; "" when unknown
    FlagChange change(std::string_view flag) const;
    bool operator==(const RoundEntry&) const = default;
};

// A school's status in a round, from the first of its reports in it (received in it, as the
// store's reads by round give them).
RoundStatus statusIn(const Round& round, const std::optional<std::string>& firstAt);

// What a view of a round lists by status: any, those that reported (on time or late), those that
// did not, on time, late.
enum class StatusFilter { any, reported, missing, onTime, late };
// From a query's status= ("" any; reported, missing, on_time, late); none for another text, and
// for on_time and late when there is no round to be on time in.
std::optional<StatusFilter> statusFilter(std::string_view text, bool inRound);
bool statusMatches(StatusFilter filter, RoundStatus status);

// From a query's change= ("" any, as none; new, fixed, persisting); false for another text.
bool changeFilter(std::string_view text, std::optional<FlagChange>& change);
// Whether a school's flag (any of them when `flag` is empty) changed so.
bool changeMatches(const RoundEntry& entry, FlagChange change, std::string_view flag);

// The JSON names of a status and of a change.
std::string_view statusKey(RoundStatus status);  // on_time, late, missing
std::string_view changeKey(FlagChange change);   // new, fixed, persisting; "" for the others

// One flag in a round: the schools whose latest report raises it, and of those that reported in
// both rounds, those where it appeared and where it was fixed.
struct FlagRound {
    long long raised = 0, appeared = 0, fixed = 0, persisting = 0;
    bool operator==(const FlagRound&) const = default;
};
using FlagRounds = std::array<FlagRound, flagNames.size()>;  // in the order of flagNames

// The roster schools of one 片区 in a round, and their flags.
struct AreaRound {
    std::string area;
    long long onTime = 0, late = 0, missing = 0;
    FlagRounds flags{};
    long long expected() const { return onTime + late + missing; }
    bool operator==(const AreaRound&) const = default;
};

// The round's counts: per 片区 (in the roster's order, schools without one last, as noArea),
// each flag (in the order of flagNames), and every school that reported in it.
struct RoundCounts {
    std::vector<AreaRound> areas;
    FlagRounds flags{};
    long long reported = 0;
    // The schools that reported by their latest report's exit carrier ("" unknown).
    std::map<std::string, long long> exitCarriers;
    bool operator==(const RoundCounts&) const = default;
};
// Without a roster (null), the entries are the names typed, and there are no 片区.
RoundCounts countRound(const Roster* roster, const std::vector<RoundEntry>& entries);

// The flags of each school's latest report in a round, for the round after it: by roster school
// (none where it has no report there), or without a roster by the name typed.
struct RoundFlags {
    std::vector<std::optional<std::vector<std::string_view>>> bySchool;
    std::map<std::string, std::vector<std::string_view>> byName;
    bool operator==(const RoundFlags&) const = default;
};

// What a round comes to: each school's entry, the counts, and its flags for the round after it.
struct RoundFacts {
    std::vector<RoundEntry> entries;
    RoundCounts counts;
    RoundFlags flags;
    long long received = 0;  // reports, under every name
    // By the whole roster, the names that match none of its schools; by a 片区 head's part of
    // it, every name of her schools (a name of another school is in no facts of hers).
    std::vector<UnmatchedName> unmatched;
    std::vector<std::string> named;
};

// The completion (roster_tally.h) that the counts of all time and the names matching no school
// give by `roster`, as a tally of every school would.
Completion completionOf(const RoundCounts& counts, long long unmatched, const Roster& roster);

// All of time as one round: it began before the first report, never ends and is never late, so
// that what it comes to is kept as an open round's is.
Round allOfTime();

// Whether a round is closed at `now` (a stored time): it ended a minute ago or more, so no
// report is received into it any more, and what it comes to stays as it is.
bool closedAt(const Round& round, std::string_view now);

// What an open round comes to, kept as reports arrive: each name's figures, taken in again
// when the store says they changed, and the facts made from them as a read of the whole round
// makes them (by the roster, or without one by the names typed). A name is matched to the roster
// and its latest report diagnosed when it is taken in, not at every read; the counts are kept up
// to date as each name comes, so that they cost nothing to read however many schools there are.
class OpenRound {
  public:
    OpenRound(std::shared_ptr<const Roster> roster, Round round,
              std::shared_ptr<const RoundFacts> before,
              std::shared_ptr<const CarrierRanges> ranges);
    // A name's figures as they are now, in place of those it had.
    void take(const SchoolRow& row);
    // Every name's taken in so far forgotten, before they all come again.
    void clear();
    // The facts of every name taken in so far; made again only after a change.
    std::shared_ptr<const RoundFacts> facts();
    // The same facts' counts, reports received and number of names that match no roster school,
    // as they are now.
    const RoundCounts& counts() const { return counts_; }
    long long received() const { return received_; }
    long long unmatched() const { return unmatched_; }
    // Every name taken in, in no order; those that match no roster school.
    std::vector<std::string> names() const;
    std::vector<UnmatchedName> unmatchedNames() const;
    // The names taken in that hold `text` as typed, in no order, and the reports they came in.
    std::vector<std::string> namesHolding(std::string_view text, long long& reports) const;
    // The names taken in so far of the roster school `school`, the latest report's first.
    std::vector<std::string> namesOf(std::size_t school) const;
    // Without a roster: the names taken in whose latest report carries `flag` (any for "") and
    // whose name holds `text`, by that report's time (then id), newest first or oldest first;
    // of those, from the `skip`th on, `limit` at most. `total` (when given) is told how many
    // there are in all.
    std::vector<std::string> namesWith(std::string_view flag, std::string_view text,
                                       bool oldestFirst, std::size_t skip = 0,
                                       std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                       std::size_t* total = nullptr) const;
    // A roster school by what was taken in, as a tally of the same rows would have it: its
    // latest report is there by its id, time and name only (read it whole to show it).
    RosterEntry rosterEntry(std::size_t school) const;
    // Its entry as facts() has it.
    RoundEntry entryOf(std::size_t school) const;
    // The same in brief, without making it: its status, and its latest report's flags as bits
    // (bit f for flagNames[f]).
    std::pair<RoundStatus, unsigned> statusOf(std::size_t school) const;
    // When its latest report was received, and that report's id; none before it reports.
    std::optional<std::pair<std::string_view, long long>> latestOf(std::size_t school) const;
    // Each roster school whose latest report, under any of its names, was received at `at` or
    // later: that report's id.
    std::map<std::size_t, long long> latestSince(std::string_view at) const;
    // The facts of the round before that the changes are told against.
    const std::shared_ptr<const RoundFacts>& before() const { return before_; }

    std::mutex lock;   // held while changes are read and taken in
    std::string mark;  // the store's, to read the next changes from

  private:
    // A stored time held in place rather than in an allocation of its own: the store's are
    // 24 characters ("2026-12-18T07:44:56.030Z"), and a longer text is cut.
    class Stamp {
      public:
        Stamp& operator=(std::string_view text);
        std::string_view view() const { return {text_.data(), size_}; }
        std::string text() const { return std::string(view()); }
        auto operator<=>(const Stamp& other) const { return view() <=> other.view(); }
        bool operator==(const Stamp& other) const { return view() == other.view(); }

      private:
        std::array<char, 24> text_{};
        std::uint8_t size_ = 0;
    };
    static constexpr std::uint32_t none = static_cast<std::uint32_t>(-1);
    // A name's figures, small: a province's names are kept by the hundred thousand.
    struct Name {
        const std::string* typed = nullptr;  // its key in byName_
        std::uint32_t school = none;         // on the roster
        std::uint32_t next = none;           // the school's next name
        std::uint16_t flags = 0;             // of its latest report: bit f for flagNames[f]
        std::uint16_t exit = 0;              // its exit carrier, as exits_[exit]
        long long reports = 0, latestId = 0;
        Stamp firstAt, latestAt;
        bool raises(std::string_view flag) const;
        std::vector<std::string_view> flagList() const;
        bool laterThan(const Name& other) const;
    };
    static_assert(flagNames.size() <= 16);
    // A roster school: its names, as a list through Name::next, and the one whose latest report
    // is the latest and the one whose first is the first.
    struct School {
        std::uint32_t names = none, latest = none, first = none;
    };
    // Without a roster, a name's entry as facts() gives it.
    RoundEntry entryOfName(const Name& name) const;
    // Its part of counts_ taken away (-1) or added (+1).
    void count(const RoundEntry& entry, std::uint32_t school, int sign);

    std::shared_ptr<const Roster> roster_;
    Round round_;
    std::shared_ptr<const RoundFacts> before_, made_;
    std::shared_ptr<const CarrierRanges> ranges_;
    std::map<std::string, std::uint32_t, std::less<>> byName_;
    std::vector<Name> names_;
    // Without a roster, every name by its latest report, the latest first: the school view's
    // order, so that a page is read from where it starts.
    struct Later {
        const std::vector<Name>* names;
        bool operator()(std::uint32_t a, std::uint32_t b) const {
            return (*names)[a].laterThan((*names)[b]);
        }
    };
    std::set<std::uint32_t, Later> byLatest_{Later{&names_}};
    std::vector<School> schools_;         // as roster.schools
    std::vector<std::uint32_t> areaOf_;   // each roster school's place in counts_.areas
    std::vector<std::string> exits_{""};  // the exit carriers met, "" (unknown) first
    RoundCounts counts_, empty_;          // empty_: with no name taken in
    long long received_ = 0, unmatched_ = 0;
};

// What closed rounds come to, read once: kept for the rounds, roster (the whole one, or a 片区
// head's part of it) and carrier table they were read with. Safe to call from any thread.
class RoundCache {
  public:
    using Key = std::array<std::shared_ptr<const void>, 3>;  // rounds, roster, carrier table
    std::shared_ptr<const RoundFacts> find(const Key& key, std::size_t round);
    void keep(const Key& key, std::size_t round, std::shared_ptr<const RoundFacts> facts);
    // The same for a round still open, kept until it closes (keep) or the settings change: the
    // one kept, or when none is or it is `stale`, the one `make` makes, kept in its place. Found
    // and made in one step, so that two reads at once (a view and the read at the start) take
    // in the names into one, rather than each into its own.
    std::shared_ptr<OpenRound> open(const Key& key, std::size_t round,
                                    const std::function<bool(const OpenRound&)>& stale,
                                    const std::function<std::shared_ptr<OpenRound>()>& make);
    // Everything, when the settings are read again (every key they made is gone).
    void forget();
    // Keys (the administrator's, and each list of 片区 an account reads by) kept at once; one
    // more forgets them all.
    static constexpr std::size_t keysKept = 16;
    // The round index all of time is kept under.
    static constexpr std::size_t allOfTime = static_cast<std::size_t>(-1);

  private:
    std::mutex lock_;
    struct Kept {
        std::map<std::size_t, std::shared_ptr<const RoundFacts>> closed;
        std::map<std::size_t, std::shared_ptr<OpenRound>> open;
    };
    Kept& kept(const Key& key);  // with lock_ held
    std::map<Key, Kept> facts_;
};

}  // namespace netcheck::collector
