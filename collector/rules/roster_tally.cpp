// Putting the stored schools on the roster.
#include "rules/roster_tally.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "rules/flags.h"

namespace netcheck::collector {
namespace {

// Whether a report is later than another: by its time, then its id.
bool later(const ReportRow& a, const ReportRow& b) {
    // At equal times the larger id wins, and a report is not later than itself, so the same latest
    // is chosen whatever order the rows come in.
    return std::tie(a.receivedAt, a.id) > std::tie(b.receivedAt, b.id);
}

std::string_view areaOf(const RosterSchool& school) {
    return school.area.empty() ? noArea : std::string_view(school.area);
}

}  // namespace

// Expects one summary for each typed name: a second for the same name would add its reports again
// and list the name twice.
void RosterTally::add(const SchoolRow& row) {
    const std::string& name = row.latest.report.fields[ReportField::school];
    const auto school = matchSchool(*roster, name);
    if (!school) {
        if (!roster->scoped) unmatched.push_back({name, row.reports, row.latest.receivedAt});
        return;
    }
    RosterEntry& entry = schools[*school];
    entry.reports += row.reports;
    // An empty firstAt means none yet. It needs its own test, because an empty string sorts before
    // any time and would stay the smallest.
    if (entry.firstAt.empty() || row.firstAt < entry.firstAt) entry.firstAt = row.firstAt;
    entry.reportedAs.push_back(name);
    // The row kept is one name's: of two names with 3 and 5 reports, entry.reports is 8, while
    // entry.latest->reports is the later name's own 3 or 5.
    if (!entry.latest || later(row.latest, entry.latest->latest)) entry.latest = row;
}

// The roster and the filter are held by reference and must outlive the matcher.
RosterMatcher::RosterMatcher(const RosterTally& tally, const RosterFilter& filter)
    : tally_(&tally), roster_(*tally.roster), filter_(filter), text_(schoolNameKey(filter.text)) {}

RosterMatcher::RosterMatcher(const Roster& roster, const RosterFilter& filter)
    : tally_(nullptr), roster_(roster), filter_(filter), text_(schoolNameKey(filter.text)) {}

// Only for a matcher made from a tally: the other constructor leaves tally_ null, and this reads
// the school's entry through it.
bool RosterMatcher::operator()(std::size_t school,
                               const std::vector<std::string_view>& flags) const {
    unsigned bits = 0;
    for (const std::string_view flag : flags) bits |= 1u << flagIndex(flag);
    return (*this)(school, tally_->schools[school].reported(), bits);
}

bool RosterMatcher::operator()(std::size_t school, bool reported, unsigned flagBits) const {
    const RosterSchool& s = roster_.schools[school];
    if (!filter_.area.empty() && areaOf(s) != filter_.area) return false;
    if (filter_.reported && reported != *filter_.reported) return false;
    if (!filter_.flag.empty() && (flagBits >> flagIndex(filter_.flag) & 1) == 0) return false;
    // The id is searched for the text as typed, the names for its normalised key.
    if (filter_.text.empty() || s.id.find(filter_.text) != std::string::npos) return true;
    return schoolNamesHold(roster_, school, text_);
}

std::vector<std::string> rosterAreas(const Roster& roster) {
    std::vector<std::string> areas;
    // A roster of hundreds of thousands of schools has a few 片区, each school's most often
    // the one before's.
    std::unordered_set<std::string_view> seen;
    std::string_view last;
    bool none = false;
    for (const RosterSchool& s : roster.schools) {
        // A view of the roster's text, not of the temporary s, so what seen and last hold stays
        // valid after the iteration.
        const std::string_view area = s.area;
        none = none || area.empty();
        // With schools of areas A, A, B, A, the second A stops here without being hashed and the
        // last one is stopped by seen.
        if (area.empty() || area == last) continue;
        last = area;
        if (seen.insert(area).second) areas.emplace_back(area);
    }
    if (none) areas.emplace_back(noArea);
    return areas;
}

std::vector<AreaCompletion> completionByArea(const RosterTally& tally) {
    std::vector<AreaCompletion> areas;
    AreaCompletion none{std::string(noArea)};
    for (std::size_t i = 0; i < tally.schools.size(); ++i) {
        const std::string_view area = tally.roster->schools[i].area;
        // Points into areas only until the next emplace_back there, so it is found anew for each
        // school.
        AreaCompletion* a = &none;
        if (!area.empty()) {
            auto found = std::find_if(areas.begin(), areas.end(),
                                      [&](const AreaCompletion& c) { return c.area == area; });
            a = found != areas.end() ? &*found
                                     : &areas.emplace_back(AreaCompletion{std::string(area)});
        }
        ++(tally.schools[i].reported() ? a->reported : a->missing);
    }
    if (none.reported + none.missing > 0) areas.push_back(std::move(none));
    return areas;
}

Completion completionOf(const RosterTally& tally) {
    Completion c;
    c.schools = static_cast<long long>(tally.schools.size());
    for (const RosterEntry& e : tally.schools) c.reported += e.reported();
    if (!tally.roster->scoped) c.unmatched = static_cast<long long>(tally.unmatched.size());
    c.areas = completionByArea(tally);
    return c;
}

}  // namespace netcheck::collector
