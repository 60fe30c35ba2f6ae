// The schools in a round beside the previous one.
#include "rules/round_tally.h"

#include <algorithm>
#include <tuple>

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
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RoundEntry& e = entries[i];
        AreaRound* a = nullptr;
        if (roster) {
            const std::string area(roster->schools[i].area);
            a = &none;
            if (!area.empty()) {
                auto found = std::find_if(counts.areas.begin(), counts.areas.end(),
                                          [&](const AreaRound& c) { return c.area == area; });
                a = found != counts.areas.end() ? &*found
                                                : &counts.areas.emplace_back(AreaRound{area});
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
        found->second.school = school;
    }
    Name& name = found->second;
    name.reports = row.reports;
    name.firstAt = row.firstAt;
    if (name.latestId != row.latest.id) {
        name.latestAt = row.latest.receivedAt;
        name.latestId = row.latest.id;
        Diagnosis d = diagnose(row.latest.report.fields, *ranges_);
        name.flags = std::move(d.flags);
        name.exitCarrier = std::move(d.exitCarrier);
    }
    made_ = nullptr;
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
            if (!name.school) continue;
            auto& [first, latest] = schools[*name.school];
            if (!first || name.firstAt < first->firstAt) first = &name;
            if (!latest || std::tie(name.latestAt, name.latestId) >
                               std::tie(latest->latestAt, latest->latestId))
                latest = &name;
        }
        for (std::size_t i = 0; i < schools.size(); ++i) {
            const auto [first, latest] = schools[i];
            RoundEntry& entry = facts->entries.emplace_back();
            entry.status = statusIn(round_, first ? std::optional(first->firstAt) : std::nullopt);
            if (latest) {
                entry.flags = latest->flags;
                entry.exitCarrier = latest->exitCarrier;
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
            entry.status = statusIn(round_, name.firstAt);
            entry.flags = name.flags;
            entry.exitCarrier = name.exitCarrier;
            if (before)
                if (auto it = before->byName.find(typed); it != before->byName.end())
                    entry.before = it->second;
            facts->flags.byName.emplace(typed, name.flags);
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
