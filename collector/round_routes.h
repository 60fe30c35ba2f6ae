// The dashboard by round: which round a request asks for, and the schools in it beside the
// previous round, by the roster or by the names typed.
#pragma once

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/roster_pages.h"
#include "routes.h"
#include "rules/carrier_ranges.h"
#include "rules/round_tally.h"
#include "store/store_pool.h"

namespace netcheck::collector {

// The round a view covers.
struct RoundChoice {
    std::shared_ptr<const std::vector<Round>> rounds;  // none: the district keeps no rounds
    std::optional<std::size_t> index;                  // none: every report, as without rounds
    const Round* round() const { return index ? &(*rounds)[*index] : nullptr; }
    const Round* previous() const { return index && *index > 0 ? &(*rounds)[*index - 1] : nullptr; }
    // "&round=NAME" (or "&round=all") for a link that keeps to the round; "" without rounds.
    std::string link() const;
};

// What all of time and the current round come to by the whole roster (and every round before
// it), read ahead on a store reader of the long reads, so that the first view after a start or a
// reload finds it kept rather than reading every school itself.
void readRoundsAhead(StorePool& pool, Endpoints& endpoints);

// From a query's round= (a round's name, "all", or by default the current round at `now`);
// none for a name that is no round's.
std::optional<RoundChoice> roundChoice(const std::string& query,
                                       std::shared_ptr<const std::vector<Round>> rounds,
                                       std::chrono::system_clock::time_point now);

// The roster's schools in a round: the tally of the reports received in it, each school's
// entry beside the previous round (`before`; none for the first), and the diagnosis of its
// latest report in the round.
struct RosterRound {
    RosterTally tally;
    std::vector<RoundEntry> entries;  // as roster.schools
    std::vector<Diagnosis> diagnoses;
    explicit RosterRound(const Roster& roster) : tally(roster) {}
    RoundFlags flags() const;  // for the round after it
};
std::optional<RosterRound> rosterRound(Store& store, const Roster& roster, const Round& round,
                                       const RoundFlags* before, const CarrierRanges& ranges);

// The names typed in a round, without a roster: each name's counts and latest report in it, and
// its entry beside the previous round.
struct NamedRound {
    std::vector<SchoolRow> schools;
    std::vector<RoundEntry> entries;  // as schools
    std::vector<Diagnosis> diagnoses;
    RoundFlags flags() const;
};
std::optional<NamedRound> namedRound(Store& store, const Round& round, const RoundFlags* before,
                                     const CarrierRanges& ranges);

// What a round comes to (its entries, counts, and flags for the round after it), by the
// roster or the names typed, beside the previous round's flags: from a read of all its schools
// (of every school for allOfTime). None when the database failed.
std::shared_ptr<const RoundFacts> readRoundFacts(Store& store, const Round& round,
                                                 const std::shared_ptr<const RoundFacts>& before,
                                                 const std::shared_ptr<const Roster>& roster,
                                                 const CarrierRanges& ranges);

// The same kept in `cache` for these rounds, roster and carrier table: a closed round's read
// once, an open one's as it was with the names changed since taken in. None when the database
// failed.
std::shared_ptr<const RoundFacts> roundFacts(Store& store, const RoundChoice& choice,
                                             std::size_t index,
                                             const std::shared_ptr<const Roster>& roster,
                                             const std::shared_ptr<const CarrierRanges>& ranges,
                                             RoundCache& cache);

// What a round's facts (or all of time's) count, kept as reports arrive: read without making
// its entries again. With a 片区 head's part of the roster, every name typed of her schools.
struct KeptCounts {
    RoundCounts counts;
    long long received = 0, unmatched = 0;
    std::vector<std::string> named;
};
std::optional<KeptCounts> allTimeCounts(Store& store, const RoundChoice& choice,
                                        const std::shared_ptr<const Roster>& roster,
                                        const std::shared_ptr<const CarrierRanges>& ranges,
                                        RoundCache& cache);
// The same of the round `index` of the choice's rounds.
std::optional<KeptCounts> roundCounts(Store& store, const RoundChoice& choice, std::size_t index,
                                      const std::shared_ptr<const Roster>& roster,
                                      const std::shared_ptr<const CarrierRanges>& ranges,
                                      RoundCache& cache);

// What every report of all time comes to, kept in `cache` as an open round's facts are (with
// the choice's rounds, this roster and carrier table), with the names changed since the last
// read taken in; its lock held by `guard` while it is used. None when the database failed.
std::shared_ptr<OpenRound> allTimeKept(Store& store, const RoundChoice& choice,
                                       const std::shared_ptr<const Roster>& roster,
                                       const std::shared_ptr<const CarrierRanges>& ranges,
                                       RoundCache& cache, std::unique_lock<std::mutex>& guard);

// The names typed of one roster school, of all time, the latest report's first: from what
// allTimeKept keeps, never from a read of every school. None when the database failed.
std::optional<std::vector<std::string>> rosterSchoolNames(
    Store& store, const RoundChoice& choice, const std::shared_ptr<const Roster>& roster,
    const std::shared_ptr<const CarrierRanges>& ranges, RoundCache& cache, std::size_t school);

// The roster schools the school view lists: those that pass a query's filters, in its order,
// by the reports of the round chosen (beside the previous round's) or of all time outside a
// round; and of those from the `from`th on, `count` at most (a page), what came under each one's
// names and its entry in the round. By what is kept of all time and of an open round, with
// nothing read but what changed; a closed round is read whole. None when the database failed.
struct RosterListing {
    std::vector<std::size_t> listed;  // indices into roster.schools
    std::size_t from = 0;
    std::vector<RosterEntry> entries;      // of listed[from], listed[from + 1], ...
    std::vector<RoundEntry> roundEntries;  // the same, in a round
    std::optional<long long> unmatched;    // names matching no school (none for a 片区 head)
    // Whether each school's latest report is there whole; if not, only its id, time and name
    // (readLatest reads them).
    bool latestRead = true;
};
std::optional<RosterListing> rosterListing(
    Store& store, const RoundChoice& choice, const RosterQuery& q,
    const std::shared_ptr<const Roster>& roster, const std::shared_ptr<const CarrierRanges>& ranges,
    RoundCache& cache, std::size_t from = 0,
    std::size_t count = std::numeric_limits<std::size_t>::max());

// The latest reports of the listing's entries read whole, as eachSchool gives them; false when
// the database failed.
bool readLatest(Store& store, RosterListing& listing);

// The names typed that the school view without a roster lists in the round chosen for a
// status, a change and a flag (flagNames.size(): any), beside the previous round; none when
// the database failed.
std::optional<std::vector<std::string>> namedListing(
    Store& store, const RoundChoice& choice, StatusFilter status,
    const std::optional<FlagChange>& change, std::size_t flag,
    const std::shared_ptr<const CarrierRanges>& ranges, RoundCache& cache);

// What the pages show of the rounds.
RoundPage roundPage(const RoundChoice& choice);

// The dashboard's reads in one round (`choice.index` set): the overview, and the school view
// without a roster (by the roster, rosterRead lists it in or out of a round); and every
// round's counts (/dashboard/api/rounds, whatever the choice); none for a path that is not
// one of them.
std::optional<Action> roundRead(const HttpRequest& request, const RoundChoice& choice,
                                std::shared_ptr<const Roster> roster,
                                std::shared_ptr<const CarrierRanges> ranges, int offset,
                                RoundCache& cache);

}  // namespace netcheck::collector
