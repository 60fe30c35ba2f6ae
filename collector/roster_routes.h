// The dashboard's views by the district's roster.
#pragma once

#include <memory>
#include <optional>

#include "routes.h"
#include "rules/roster_tally.h"

namespace netcheck::collector {

// Every stored school put on the roster: a pass over the schools, not over their reports.
std::optional<RosterTally> tallied(Store& store, const Roster& roster);

// The reads a roster adds to the dashboard; none for a path that is not one of them.
std::optional<Action> rosterRead(const HttpRequest& request, std::shared_ptr<const Roster> roster,
                                 std::shared_ptr<const CarrierRanges> ranges, int offset);

}  // namespace netcheck::collector
