// Putting the stored schools on the roster.
#include "rules/roster_tally.h"

#include <algorithm>
#include <tuple>

namespace netcheck::collector {
namespace {

// Whether a report is later than another: by its time, then its id.
bool later(const ReportRow& a, const ReportRow& b) {
    return std::tie(a.receivedAt, a.id) > std::tie(b.receivedAt, b.id);
}

std::string_view areaOf(const RosterSchool& school) {
    return school.area.empty() ? noArea : std::string_view(school.area);
}

}  // namespace

void RosterTally::add(const SchoolRow& row) {
    const std::string& name = row.latest.report.fields[ReportField::school];
    const auto school = matchSchool(*roster, name);
    if (!school) {
        if (!roster->scoped) unmatched.push_back({name, row.reports, row.latest.receivedAt});
        return;
    }
    RosterEntry& entry = schools[*school];
    entry.reports += row.reports;
    if (entry.firstAt.empty() || row.firstAt < entry.firstAt) entry.firstAt = row.firstAt;
    entry.reportedAs.push_back(name);
    if (!entry.latest || later(row.latest, entry.latest->latest)) entry.latest = row;
}

RosterMatcher::RosterMatcher(const RosterTally& tally, const RosterFilter& filter)
    : tally_(tally), filter_(filter), text_(schoolNameKey(filter.text)) {}

bool RosterMatcher::operator()(std::size_t school,
                               const std::vector<std::string_view>& flags) const {
    const RosterSchool& s = tally_.roster->schools[school];
    const RosterEntry& entry = tally_.schools[school];
    if (!filter_.area.empty() && areaOf(s) != filter_.area) return false;
    if (filter_.reported && entry.reported() != *filter_.reported) return false;
    if (!filter_.flag.empty() && std::find(flags.begin(), flags.end(), filter_.flag) == flags.end())
        return false;
    if (filter_.text.empty() || s.id.find(filter_.text) != std::string::npos) return true;
    return schoolNamesHold(*tally_.roster, school, text_);
}

std::vector<std::string> rosterAreas(const Roster& roster) {
    std::vector<std::string> areas;
    bool none = false;
    for (const RosterSchool& s : roster.schools) {
        none = none || s.area.empty();
        if (!s.area.empty() && std::find(areas.begin(), areas.end(), s.area) == areas.end())
            areas.emplace_back(s.area);
    }
    if (none) areas.emplace_back(noArea);
    return areas;
}

std::vector<AreaCompletion> completionByArea(const RosterTally& tally) {
    std::vector<AreaCompletion> areas;
    AreaCompletion none{std::string(noArea)};
    for (std::size_t i = 0; i < tally.schools.size(); ++i) {
        const std::string_view area = tally.roster->schools[i].area;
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

}  // namespace netcheck::collector
