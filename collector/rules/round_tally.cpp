// The schools in a round beside the previous one.
#include "rules/round_tally.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace netcheck::collector {

FlagChange RoundEntry::change(std::string_view flag) const {
    return flagChange(flag, status == RoundStatus::missing ? nullptr : &flags,
                      before ? &*before : nullptr);
}

RoundStatus statusIn(const Round& round, const std::optional<std::string>& firstAt) {
    return firstAt ? withReport(RoundStatus::missing, round, *firstAt) : RoundStatus::missing;
}

std::optional<StatusFilter> statusFilter(std::string_view text, bool inRound) {
    if (text.empty()) return StatusFilter::any;
    if (text == "reported") return StatusFilter::reported;
    if (text == "missing") return StatusFilter::missing;
    if (inRound && text == "on_time") return StatusFilter::onTime;
    if (inRound && text == "late") return StatusFilter::late;
    return std::nullopt;
}

bool statusMatches(StatusFilter filter, RoundStatus status) {
    switch (filter) {
        case StatusFilter::any:
            return true;
        case StatusFilter::reported:
            return status != RoundStatus::missing;
        case StatusFilter::missing:
            return status == RoundStatus::missing;
        case StatusFilter::onTime:
            return status == RoundStatus::onTime;
        case StatusFilter::late:
            return status == RoundStatus::late;
    }
    return false;
}

bool changeFilter(std::string_view text, std::optional<FlagChange>& change) {
    change.reset();
    if (text == "new") change = FlagChange::appeared;
    if (text == "fixed") change = FlagChange::fixed;
    if (text == "persisting") change = FlagChange::persisting;
    return change || text.empty();
}

bool changeMatches(const RoundEntry& entry, FlagChange change, std::string_view flag) {
    if (!flag.empty()) return entry.change(flag) == change;
    return std::any_of(flagNames.begin(), flagNames.end(),
                       [&](std::string_view f) { return entry.change(f) == change; });
}

std::string_view statusKey(RoundStatus status) {
    switch (status) {
        case RoundStatus::onTime:
            return "on_time";
        case RoundStatus::late:
            return "late";
        case RoundStatus::missing:
            break;
    }
    return "missing";
}

std::string_view changeKey(FlagChange change) {
    switch (change) {
        case FlagChange::appeared:
            return "new";
        case FlagChange::fixed:
            return "fixed";
        case FlagChange::persisting:
            return "persisting";
        case FlagChange::noReport:
        case FlagChange::noPreviousReport:
        case FlagChange::notRaised:
            break;
    }
    return "";
}

namespace {

void countFlags(FlagRounds& flags, const RoundEntry& e) {
    for (std::size_t f = 0; f < flagNames.size(); ++f) {
        FlagRound& flag = flags[f];
        const FlagChange change = e.change(flagNames[f]);
        flag.appeared += change == FlagChange::appeared;
        flag.fixed += change == FlagChange::fixed;
        flag.persisting += change == FlagChange::persisting;
        flag.raised += std::find(e.flags.begin(), e.flags.end(), flagNames[f]) != e.flags.end();
    }
}

}  // namespace

RoundCounts countRound(const Roster* roster, const std::vector<RoundEntry>& entries) {
    RoundCounts counts;
    AreaRound none{std::string(noArea)};
    // Each 片区's place in counts.areas, by its name: a roster's schools are many, its 片区 few.
    std::unordered_map<std::string_view, std::size_t> areaAt;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RoundEntry& e = entries[i];
        AreaRound* a = nullptr;
        if (roster) {
            const std::string& area = roster->schools[i].area;
            a = &none;
            if (!area.empty()) {
                const auto [at, added] = areaAt.emplace(area, counts.areas.size());
                if (added) counts.areas.push_back(AreaRound{area});
                a = &counts.areas[at->second];
            }
            ++(e.status == RoundStatus::onTime ? a->onTime
               : e.status == RoundStatus::late ? a->late
                                               : a->missing);
        }
        if (e.status == RoundStatus::missing) continue;
        ++counts.reported;
        ++counts.exitCarriers[e.exitCarrier];
        countFlags(counts.flags, e);
        if (a) countFlags(a->flags, e);
    }
    if (none.expected() > 0) counts.areas.push_back(std::move(none));
    return counts;
}

bool closedAt(const Round& round, std::string_view now) {
    return round.end && std::string_view(*round.end) <= now;
}

Completion completionOf(const RoundFacts& facts, const Roster& roster) {
    Completion c;
    c.schools = static_cast<long long>(facts.entries.size());
    c.reported = facts.counts.reported;
    if (!roster.scoped) c.unmatched = static_cast<long long>(facts.unmatched.size());
    for (const AreaRound& a : facts.counts.areas)
        c.areas.push_back({a.area, a.onTime + a.late, a.missing});
    return c;
}

Round allOfTime() {
    Round all;
    all.deadlineEnd.assign(1, '\x7f');  // after every stored time, which begins with a digit
    return all;
}

OpenRound::Stamp& OpenRound::Stamp::operator=(std::string_view text) {
    size_ = static_cast<std::uint8_t>(std::min(text.size(), text_.size()));
    std::copy_n(text.begin(), size_, text_.begin());
    return *this;
}

bool OpenRound::Name::raises(std::string_view flag) const {
    return (flags >> flagIndex(flag) & 1) != 0;
}

std::vector<std::string_view> OpenRound::Name::flagList() const {
    std::vector<std::string_view> list;
    for (std::size_t f = 0; f < flagNames.size(); ++f)
        if (flags >> f & 1) list.push_back(flagNames[f]);
    return list;
}

OpenRound::OpenRound(std::shared_ptr<const Roster> roster, Round round,
                     std::shared_ptr<const RoundFacts> before,
                     std::shared_ptr<const CarrierRanges> ranges)
    : roster_(std::move(roster)),
      round_(std::move(round)),
      before_(std::move(before)),
      ranges_(std::move(ranges)) {}

void OpenRound::take(const SchoolRow& row) {
    const std::string& typed = row.latest.report.fields[ReportField::school];
    auto found = names_.find(typed);
    if (found == names_.end()) {
        const auto school = roster_ ? matchSchool(*roster_, typed) : std::nullopt;
        // A 片区 head's part of the roster leaves out the names of other schools, as her tally does.
        if (roster_ && roster_->scoped && !school) return;
        found = names_.emplace(typed, Name()).first;
        if (school) found->second.school = static_cast<std::uint32_t>(*school);
    }
    Name& name = found->second;
    name.reports = row.reports;
    name.firstAt = row.firstAt;
    if (name.latestId != row.latest.id) {
        name.latestAt = row.latest.receivedAt;
        name.latestId = row.latest.id;
        const Diagnosis d = diagnose(row.latest.report.fields, *ranges_);
        name.flags = 0;
        for (const std::string_view flag : d.flags)
            name.flags |= static_cast<std::uint16_t>(1u << flagIndex(flag));
        auto exit = std::find(exits_.begin(), exits_.end(), d.exitCarrier);
        if (exit == exits_.end()) exit = exits_.insert(exits_.end(), d.exitCarrier);
        name.exit = static_cast<std::uint16_t>(exit - exits_.begin());
    }
    made_ = nullptr;
}

std::vector<std::string> OpenRound::namesOf(std::size_t school) const {
    std::vector<std::pair<const std::string*, const Name*>> found;
    for (const auto& [typed, name] : names_)
        if (name.school == school) found.emplace_back(&typed, &name);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second->latestAt, a.second->latestId) >
               std::tie(b.second->latestAt, b.second->latestId);
    });
    std::vector<std::string> names;
    for (const auto& [typed, name] : found) names.push_back(*typed);
    return names;
}

std::vector<std::string> OpenRound::namesWith(std::string_view flag, std::string_view text,
                                              bool oldestFirst) const {
    std::vector<std::pair<const std::string*, const Name*>> found;
    for (const auto& [typed, name] : names_)
        if (name.raises(flag) && typed.find(text) != std::string::npos)
            found.emplace_back(&typed, &name);
    std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
        const auto x = std::tie(a.second->latestAt, a.second->latestId);
        const auto y = std::tie(b.second->latestAt, b.second->latestId);
        return oldestFirst ? x < y : x > y;
    });
    std::vector<std::string> names;
    for (const auto& [typed, name] : found) names.push_back(*typed);
    return names;
}

RosterTally OpenRound::rosterTally() const {
    RosterTally tally(*roster_);
    // Newest first, as a tally of every school adds them.
    std::vector<std::pair<const std::string*, const Name*>> names;
    names.reserve(names_.size());
    for (const auto& [typed, name] : names_) names.emplace_back(&typed, &name);
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second->latestAt, a.second->latestId) >
               std::tie(b.second->latestAt, b.second->latestId);
    });
    for (const auto& [typed, name] : names) {
        if (!name->school) {
            if (!roster_->scoped)
                tally.unmatched.push_back({*typed, name->reports, name->latestAt.text()});
            continue;
        }
        RosterEntry& entry = tally.schools[*name->school];
        entry.reports += name->reports;
        if (entry.firstAt.empty() || name->firstAt.view() < entry.firstAt)
            entry.firstAt = name->firstAt.text();
        entry.reportedAs.push_back(*typed);
        if (!entry.latest) {  // the newest comes first
            SchoolRow& latest = entry.latest.emplace();
            latest.latest.id = name->latestId;
            latest.latest.receivedAt = name->latestAt.text();
            latest.latest.report.fields[ReportField::school] = *typed;
        }
    }
    // A school's latest row carries its own counts, as eachSchool gives them.
    for (const auto& [typed, name] : names)
        if (name->school) {
            SchoolRow& latest = *tally.schools[*name->school].latest;
            if (latest.latest.id == name->latestId) {
                latest.reports = name->reports;
                latest.firstAt = name->firstAt.text();
            }
        }
    return tally;
}

std::map<std::size_t, long long> OpenRound::latestSince(std::string_view at) const {
    std::map<std::size_t, const Name*> latest;
    for (const auto& [typed, name] : names_) {
        if (!name.school) continue;
        const Name*& kept = latest[*name.school];
        if (!kept || std::tie(name.latestAt, name.latestId) > std::tie(kept->latestAt, kept->latestId))
            kept = &name;
    }
    std::map<std::size_t, long long> since;
    for (const auto& [school, name] : latest)
        if (name->latestAt.view() >= at) since.emplace(school, name->latestId);
    return since;
}

void OpenRound::clear() {
    names_.clear();
    made_ = nullptr;
}

std::shared_ptr<const RoundFacts> OpenRound::facts() {
    if (made_) return made_;
    auto facts = std::make_shared<RoundFacts>();
    const RoundFlags* before = before_ ? &before_->flags : nullptr;
    if (roster_) {
        // Each school's first report and its latest, of those under all its names.
        std::vector<std::pair<const Name*, const Name*>> schools(roster_->schools.size());
        for (const auto& [typed, name] : names_) {
            facts->received += name.reports;
            if (roster_->scoped) facts->named.push_back(typed);
            if (!name.school) {
                facts->unmatched.push_back({typed, name.reports, name.latestAt.text()});
                continue;
            }
            auto& [first, latest] = schools[*name.school];
            if (!first || name.firstAt < first->firstAt) first = &name;
            if (!latest || std::tie(name.latestAt, name.latestId) >
                               std::tie(latest->latestAt, latest->latestId))
                latest = &name;
        }
        for (std::size_t i = 0; i < schools.size(); ++i) {
            const auto [first, latest] = schools[i];
            RoundEntry& entry = facts->entries.emplace_back();
            entry.status = statusIn(round_, first ? std::optional(first->firstAt.text())
                                                  : std::nullopt);
            if (latest) {
                entry.flags = latest->flagList();
                entry.exitCarrier = exits_[latest->exit];
            }
            if (before && i < before->bySchool.size()) entry.before = before->bySchool[i];
            facts->flags.bySchool.push_back(entry.status == RoundStatus::missing
                                                ? std::nullopt
                                                : std::optional(entry.flags));
        }
    } else {
        for (const auto& [typed, name] : names_) {
            facts->received += name.reports;
            RoundEntry& entry = facts->entries.emplace_back();
            entry.status = statusIn(round_, name.firstAt.text());
            entry.flags = name.flagList();
            entry.exitCarrier = exits_[name.exit];
            if (before)
                if (auto it = before->byName.find(typed); it != before->byName.end())
                    entry.before = it->second;
            facts->flags.byName.emplace(typed, entry.flags);
        }
    }
    facts->counts = countRound(roster_.get(), facts->entries);
    return made_ = std::move(facts);
}

RoundCache::Kept& RoundCache::kept(const Key& key) {
    if (!facts_.contains(key) && facts_.size() >= keysKept) facts_.clear();
    return facts_[key];
}

std::shared_ptr<const RoundFacts> RoundCache::find(const Key& key, std::size_t round) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto kept = facts_.find(key);
    if (kept == facts_.end()) return nullptr;
    const auto it = kept->second.closed.find(round);
    return it == kept->second.closed.end() ? nullptr : it->second;
}

std::shared_ptr<OpenRound> RoundCache::findOpen(const Key& key, std::size_t round) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto kept = facts_.find(key);
    if (kept == facts_.end()) return nullptr;
    const auto it = kept->second.open.find(round);
    return it == kept->second.open.end() ? nullptr : it->second;
}

void RoundCache::keepOpen(const Key& key, std::size_t round, std::shared_ptr<OpenRound> open) {
    const std::lock_guard<std::mutex> guard(lock_);
    kept(key).open[round] = std::move(open);
}

void RoundCache::forget() {
    const std::lock_guard<std::mutex> guard(lock_);
    facts_.clear();
}

void RoundCache::keep(const Key& key, std::size_t round, std::shared_ptr<const RoundFacts> facts) {
    const std::lock_guard<std::mutex> guard(lock_);
    Kept& k = kept(key);
    k.closed[round] = std::move(facts);
    k.open.erase(round);
}

}  // namespace netcheck::collector
