// One school's own page: a row per round, then its reports under every name typed for it,
// newest first in pages, and a chart of its flags across them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rules/flags.h"
#include "rules/round_tally.h"
#include "rules/rows.h"

namespace netcheck::collector {

// A school's reports, read whole (a school's history is a few hundred reports at most), each
// with its diagnosis.
struct SchoolHistory {
    std::string name, id, area;        // by the roster; without one, the name typed and no id
    std::string query;                 // "id=..." or "name=...", for its links
    std::vector<std::string> names;    // the names typed for it
    std::vector<ReportRow> reports;    // newest first
    std::vector<Diagnosis> diagnoses;  // as reports
};

// One round of the school: its status, the time of its latest report there, and that report's
// entry beside the previous round.
struct SchoolRound {
    const Round* round;
    RoundEntry entry;
    std::optional<std::size_t> latest;  // into reports
};

// Each round from the school's own reports, in the order of the rounds.
std::vector<SchoolRound> schoolRounds(const SchoolHistory& school,
                                      const std::vector<Round>& rounds);

inline constexpr long long historyPerPage = 50;
// The reports of the flag chart: the latest, at most.
inline constexpr std::size_t chartedReports = 60;

std::string schoolPage(const SchoolHistory& school, const std::vector<SchoolRound>& rounds,
                       long long page, int utcOffset);

}  // namespace netcheck::collector
