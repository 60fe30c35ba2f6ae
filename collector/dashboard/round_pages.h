// The dashboard's parts for a round: the overview's completion and flags beside the previous
// round, and every round's counts for the district's tools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dashboard/roster_pages.h"
#include "rules/round_tally.h"

namespace netcheck::collector {

// The overview's part for a round (`page.selected`), below its selector: with a roster, its schools
// on time, late and missing per 片区 as bars beside the previous round's, each part a link to the
// school view; then each flag's schools in the round beside the previous round's, and the schools
// where it is new and where it was fixed, each a link.
std::string roundOverview(const RoundPage& page, const RoundCounts& now, const RoundCounts* before,
                          bool roster);

// GET /dashboard/api/rounds: each round's name, first day and deadline, and with a roster per
// 片区 its expected, on-time, late and missing schools, and per flag its count, new and fixed
// (`counts` as `rounds`).
std::string roundsJson(const std::vector<Round>& rounds, const std::vector<RoundCounts>& counts,
                       std::optional<std::size_t> current, bool roster);

}  // namespace netcheck::collector
