// The gauges of schools a scrape shows: the roster's schools by 片区 and status in the current
// round, and by flag; those whose newest report raised a flag lately; the current round itself;
// the names that match no school. Made on a store reader every few seconds, never for a scrape.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rules/carrier_ranges.h"
#include "rules/roster.h"
#include "rules/round_tally.h"
#include "rules/rounds.h"
#include "store/store.h"
#include "store/store_pool.h"

namespace netcheck::collector {

struct Endpoints;

// What the gauges are made from: the settings as they are now.
struct GaugeSources {
    std::shared_ptr<const Roster> roster;               // none: no gauges of schools
    std::shared_ptr<const std::vector<Round>> rounds;   // none: by each school's latest report
    std::shared_ptr<const CarrierRanges> ranges;
};

// The flags each roster school's newest report raised, kept by that report's id from one
// making of the gauges to the next: only a school with a new report is read again.
struct RaisedFlagsKept {
    std::shared_ptr<const Roster> roster;
    std::shared_ptr<const CarrierRanges> ranges;
    std::map<std::size_t, std::pair<long long, std::vector<std::string_view>>> bySchool;
};

// The gauges' exposition text at `now`; "" without a roster, none when the database failed.
// A flag raised "lately" is one the school's newest report, received in the hour before `now`,
// carries and the report before it (under any of its names) did not; a first report's flags
// are all raised. Series come from the roster alone: 片区 × status, 片区 × flag.
std::optional<std::string> schoolGauges(Store& store, const GaugeSources& sources,
                                        RoundCache& cache, RaisedFlagsKept& raised,
                                        std::chrono::system_clock::time_point now);

// A label value as the exposition format writes it: backslash, double quote and line feed
// escaped.
std::string labelValue(std::string_view text);

// Makes the gauges every `every` on a store reader, and keeps their text in metrics() for the
// scrapes; while a read is running, none is added beside it.
class SchoolGaugeMaker {
  public:
    SchoolGaugeMaker(StorePool& pool, Endpoints& endpoints, std::chrono::milliseconds every);
    SchoolGaugeMaker(const SchoolGaugeMaker&) = delete;
    SchoolGaugeMaker& operator=(const SchoolGaugeMaker&) = delete;
    ~SchoolGaugeMaker();

  private:
    struct State;
    std::shared_ptr<State> state_;  // a queued read may outlive the maker
    std::thread thread_;
};

}  // namespace netcheck::collector
