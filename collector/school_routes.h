// One school's own page: by its roster id, or without a roster by the name typed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routes.h"
#include "rules/carrier_ranges.h"
#include "rules/roster.h"
#include "round_routes.h"
#include "rules/rounds.h"

namespace netcheck::collector {

// The names typed for the school a query names (id= with a roster, name= without one or for a
// name the roster does not know), with its roster entry's index when it has one; none when the
// query names no school, or the database failed (`failed`).
struct NamedSchool {
    std::optional<std::size_t> rosterIndex;
    std::vector<std::string> names;
};
// A roster school's names are those kept of all time in `cache` (allTimeKept).
std::optional<NamedSchool> namedSchool(Store& store, const std::string& query,
                                       const std::shared_ptr<const Roster>& roster,
                                       const RoundChoice& choice,
                                       const std::shared_ptr<const CarrierRanges>& ranges,
                                       RoundCache& cache, bool& failed);

// GET /dashboard/school; none for another path.
std::optional<Action> schoolRead(const HttpRequest& request, std::shared_ptr<const Roster> roster,
                                 const RoundChoice& choice,
                                 std::shared_ptr<const CarrierRanges> ranges, int offset,
                                 RoundCache& cache);

}  // namespace netcheck::collector
