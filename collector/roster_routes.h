// The dashboard's views by the district's roster.
#pragma once

#include <memory>
#include <optional>

#include "dashboard/roster_pages.h"
#include "round_routes.h"
#include "routes.h"
#include "rules/roster_tally.h"

namespace netcheck::collector {

// What a 片区 head's overview shows beside her schools' counts, from the reports under their
// names alone (her tally's): the reports per carrier label and per day, and the latest `limit`
// received within the filter's bounds under the names its text covers. None when the database
// failed.
struct ScopedFigures {
    std::vector<Count> perCarrier, perDay;
    std::vector<ReportRow> latest;
};
std::optional<ScopedFigures> scopedFigures(Store& store, const std::vector<std::string>& names,
                                           const SchoolFilter& school, int utcOffset, int limit);

// The school view by the roster: its filters from a query, on top of the school view's (order=
// unset keeps the roster's order); none for a filter it does not know, and for those of a round
// (on time, late, a change) outside one.
std::optional<RosterQuery> rosterQuery(const std::string& query, bool inRound);

// The reads a roster adds to the dashboard over every report, in the round chosen or of all
// time: the school view by the roster, the names that match none, and the roster's rows of
// the schools the school view lists (missing.csv); none for a path that is not one of them.
std::optional<Action> rosterRead(const HttpRequest& request, std::shared_ptr<const Roster> roster,
                                 std::shared_ptr<const CarrierRanges> ranges, int offset,
                                 const RoundChoice& choice, RoundCache& cache);

}  // namespace netcheck::collector
