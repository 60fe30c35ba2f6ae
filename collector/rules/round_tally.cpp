// The schools in a round beside the previous one.
#include "rules/round_tally.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace netcheck::collector {

// Turns a round's reports into statuses, flag changes and counts, either in one pass over finished
// entries or name by name as figures arrive. OpenRound::take removes the old entry of a school
// (or, without a roster, of a typed name) from the running counts, stores the new figures and adds
// the new entry; facts() copies those counts beside freshly made entries. The constructor seeds
// the counts through countRound, so countRound and OpenRound::count have to treat an entry alike.
// RoundCache guards its maps with a mutex, but OpenRound's methods take no lock themselves, so
// threads sharing one must hold its `lock`.
FlagChange RoundEntry::change(std::string_view flag) const {
    // Null stands for no report and an empty list for a report that raises nothing, so a missing
    // school is passed as null rather than as its empty `flags`.
    return flagChange(flag, status == RoundStatus::missing ? nullptr : &flags,
                      before ? &*before : nullptr);
}

RoundStatus statusIn(const Round& round, const std::optional<std::string>& firstAt) {
    return firstAt ? withReport(RoundStatus::missing, round, *firstAt) : RoundStatus::missing;
}

// An empty result means the text is not accepted, which differs from StatusFilter::any: "late"
// with `inRound` false falls through to it.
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
    // Reached only by a value outside the enum; with no default case, a compiler can warn when a
    // new enumerator is left out.
    return false;
}

bool changeFilter(std::string_view text, std::optional<FlagChange>& change) {
    // Cleared first, so a caller's earlier value cannot survive: "" gives true with no change set,
    // and an unknown text gives false with none set.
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

// A school's part of the flags' counts added (sign +1) or taken away (-1).
void countFlags(FlagRounds& flags, const RoundEntry& e, int sign = 1) {
    // Each comparison is 0 or 1, so a counter moves by `sign` or stays. Calling again with -1
    // undoes a +1 exactly, but only if the entry is the same as when it was added.
    for (std::size_t f = 0; f < flagNames.size(); ++f) {
        FlagRound& flag = flags[f];
        const FlagChange change = e.change(flagNames[f]);
        flag.appeared += sign * (change == FlagChange::appeared);
        flag.fixed += sign * (change == FlagChange::fixed);
        flag.persisting += sign * (change == FlagChange::persisting);
        // Counted from the entry's own list rather than as appeared plus persisting, because a
        // school with no previous report can raise a flag that is neither.
        flag.raised +=
            sign * (std::find(e.flags.begin(), e.flags.end(), flagNames[f]) != e.flags.end());
    }
}

}  // namespace

// With a roster, entries[i] is taken to be roster->schools[i], so the entries must be in the
// roster's order and no more than its schools.
RoundCounts countRound(const Roster* roster, const std::vector<RoundEntry>& entries) {
    RoundCounts counts;
    // Schools without an area gather here, outside counts.areas, so that they can be put last
    // wherever they stand in the roster.
    AreaRound none{std::string(noArea)};
    // Each 片区's place in counts.areas, by its name: a roster's schools are many, its 片区 few.
    std::unordered_map<std::string_view, std::size_t> areaAt;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RoundEntry& e = entries[i];
        AreaRound* a = nullptr;
        if (roster) {
            // A view of the roster's own text, which outlives the counting.
            const std::string_view area = roster->schools[i].area;
            a = &none;
            if (!area.empty()) {
                // The place offered is the one a new area would get, and emplace ignores it if the
                // area is known: schools in areas A, B, A get places 0, 1, 0.
                const auto [at, added] = areaAt.emplace(area, counts.areas.size());
                if (added) counts.areas.push_back(AreaRound{std::string(area)});
                // Taken after the push_back, which may move the areas, and used only within this
                // turn of the loop for the same reason.
                a = &counts.areas[at->second];
            }
            ++(e.status == RoundStatus::onTime ? a->onTime
               : e.status == RoundStatus::late ? a->late
                                               : a->missing);
        }
        // A missing school has already been counted in its area, which keeps expected() whole, but
        // it adds nothing to the flags: a flag it had before does not count as fixed.
        if (e.status == RoundStatus::missing) continue;
        ++counts.reported;
        ++counts.exitCarriers[e.exitCarrier];
        countFlags(counts.flags, e);
        if (a) countFlags(a->flags, e);
    }
    if (none.expected() > 0) counts.areas.push_back(std::move(none));
    return counts;
}

// A round without an end is never closed. The times are compared as text, which orders them
// properly only while both have the same fixed-width form.
bool closedAt(const Round& round, std::string_view now) {
    return round.end && std::string_view(*round.end) <= now;
}

Completion completionOf(const RoundCounts& counts, long long unmatched, const Roster& roster) {
    Completion c;
    c.schools = static_cast<long long>(roster.schools.size());
    c.reported = counts.reported;
    if (!roster.scoped) c.unmatched = unmatched;
    // On time and late both count as reported: 3 on time, 2 late and 4 missing give 5 reported and
    // 4 missing.
    for (const AreaRound& a : counts.areas)
        c.areas.push_back({a.area, a.onTime + a.late, a.missing});
    return c;
}

Round allOfTime() {
    Round all;
    all.deadlineEnd.assign(1, '\x7f');  // after every stored time, which begins with a digit
    return all;
}

OpenRound::Stamp& OpenRound::Stamp::operator=(std::string_view text) {
    // Bytes beyond size_ may remain from a longer earlier text; view() stops at size_, so they are
    // not read.
    size_ = static_cast<std::uint8_t>(std::min(text.size(), text_.size()));
    std::copy_n(text.begin(), size_, text_.begin());
    return *this;
}

bool OpenRound::Name::raises(std::string_view flag) const {
    return (flags >> flagIndex(flag) & 1) != 0;
}

// The list comes out in the order of flagNames, whatever order the diagnosis gave, so entries with
// the same flags compare equal.
std::vector<std::string_view> OpenRound::Name::flagList() const {
    std::vector<std::string_view> list;
    for (std::size_t f = 0; f < flagNames.size(); ++f)
        if (flags >> f & 1) list.push_back(flagNames[f]);
    return list;
}

// Time decides and the id breaks a tie: of two reports received at the same time, id 9 is later
// than id 7. byLatest_ is ordered by this, so names must differ in one of the two to be kept apart
// there.
bool OpenRound::Name::laterThan(const Name& other) const {
    return std::tie(latestAt, latestId) > std::tie(other.latestAt, other.latestId);
}

OpenRound::OpenRound(std::shared_ptr<const Roster> roster, Round round,
                     std::shared_ptr<const RoundFacts> before,
                     std::shared_ptr<const CarrierRanges> ranges)
    : roster_(std::move(roster)),
      round_(std::move(round)),
      before_(std::move(before)),
      ranges_(std::move(ranges)) {
    if (roster_) {
        // Every school missing, until a name of it comes.
        const std::size_t n = roster_->schools.size();
        schools_.resize(n);
        areaOf_.resize(n);
        std::vector<RoundEntry> missing(n);
        for (std::size_t i = 0; i < n && before_; ++i)
            if (i < before_->flags.bySchool.size()) missing[i].before = before_->flags.bySchool[i];
        // Every school is counted here, so each area, and noArea where needed, has a place, and
        // the at() below finds one for every school.
        empty_ = countRound(roster_.get(), missing);
        std::unordered_map<std::string_view, std::uint32_t> at;
        for (std::uint32_t a = 0; a < empty_.areas.size(); ++a) at.emplace(empty_.areas[a].area, a);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view area = roster_->schools[i].area;
            areaOf_[i] = at.at(area.empty() ? noArea : std::string_view(area));
        }
    }
    // counts_ starts with the same areas in the same places as empty_, and clear() copies it
    // again, so areaOf_ stays right for both.
    counts_ = empty_;
}

// The status comes from the name with the earliest first report, the flags and carrier from the
// name with the latest report; these may be two different names of one school.
RoundEntry OpenRound::entryOf(std::size_t school) const {
    const School& s = schools_[school];
    RoundEntry entry;
    entry.status =
        s.first == none ? RoundStatus::missing : statusIn(round_, names_[s.first].firstAt.text());
    if (s.latest != none) {
        entry.flags = names_[s.latest].flagList();
        entry.exitCarrier = exits_[names_[s.latest].exit];
    }
    if (before_ && school < before_->flags.bySchool.size())
        entry.before = before_->flags.bySchool[school];
    return entry;
}

// A name that was not in the previous round leaves `before` unset, unlike one that was there with
// no flags.
RoundEntry OpenRound::entryOfName(const Name& name) const {
    RoundEntry entry;
    entry.status = statusIn(round_, name.firstAt.text());
    entry.flags = name.flagList();
    entry.exitCarrier = exits_[name.exit];
    if (before_)
        if (auto it = before_->flags.byName.find(*name.typed); it != before_->flags.byName.end())
            entry.before = it->second;
    return entry;
}

// As countRound counts an entry.
void OpenRound::count(const RoundEntry& e, std::uint32_t school, int sign) {
    // With a roster `school` must be a place in it; without one it is not read, and callers pass
    // `none`.
    AreaRound* a = roster_ ? &counts_.areas[areaOf_[school]] : nullptr;
    if (a)
        (e.status == RoundStatus::onTime ? a->onTime
         : e.status == RoundStatus::late ? a->late
                                         : a->missing) += sign;
    if (e.status == RoundStatus::missing) return;
    counts_.reported += sign;
    // A carrier whose last school leaves is dropped, since a key left at 0 would make these counts
    // differ from countRound's for the same entries.
    if ((counts_.exitCarriers[e.exitCarrier] += sign) == 0)
        counts_.exitCarriers.erase(e.exitCarrier);
    countFlags(counts_.flags, e, sign);
    if (a) countFlags(a->flags, e, sign);
}

// The order matters: the old entry has to be subtracted before any figure it is made from changes,
// or the counts would lose something other than what was added.
void OpenRound::take(const SchoolRow& row) {
    const std::string& typed = row.latest.report.fields[ReportField::school];
    auto found = byName_.find(typed);
    const bool known = found != byName_.end();
    if (!known) {
        std::optional<std::size_t> school;
        if (roster_) school = matchSchool(*roster_, typed);
        // A 片区 head's part of the roster leaves out the names of other schools, as her tally
        // does.
        if (roster_ && roster_->scoped && !school) return;
        // The size before emplace_back is the index the new Name will have, so byName_ and names_
        // agree.
        found = byName_.emplace(typed, static_cast<std::uint32_t>(names_.size())).first;
        Name& name = names_.emplace_back();
        // Keys of a std::map stay where they are as it grows, so this pointer holds until clear().
        name.typed = &found->first;
        if (school) {
            name.school = static_cast<std::uint32_t>(*school);
        } else if (roster_) {
            ++unmatched_;
        }
    }
    // What its school (or without a roster the name) counted for goes, and comes again as it is
    // now.
    const std::uint32_t at = found->second;
    const std::uint32_t school = names_[at].school;
    if (school != none) {
        count(entryOf(school), school, -1);
        // Only a new name is linked, at the head of the school's list; linking a known one again
        // could make the list run in a circle.
        if (!known) {
            names_[at].next = schools_[school].names;
            schools_[school].names = at;
        }
    } else if (!roster_ && known) {
        count(entryOfName(names_[at]), none, -1);
        byLatest_.erase(at);  // before its latest changes, which is what orders it
    }
    Name& name = names_[at];
    // Only the difference is added: a name going from 3 reports to 5 adds 2, and a new one starts
    // from 0 and adds them all.
    received_ += row.reports - name.reports;
    name.reports = row.reports;
    name.firstAt = row.firstAt;
    // The diagnosis is made again only when the latest report is another one; otherwise the flags
    // and carrier already held still stand.
    if (name.latestId != row.latest.id) {
        name.latestAt = row.latest.receivedAt;
        name.latestId = row.latest.id;
        const Diagnosis d = diagnose(row.latest.report.fields, *ranges_);
        name.flags = 0;
        for (const std::string_view flag : d.flags)
            name.flags |= static_cast<std::uint16_t>(1u << flagIndex(flag));
        auto exit = std::find(exits_.begin(), exits_.end(), d.exitCarrier);
        // insert returns an iterator into the vector as it is after growing, so the index taken
        // from it below is valid.
        if (exit == exits_.end()) exit = exits_.insert(exits_.end(), d.exitCarrier);
        name.exit = static_cast<std::uint16_t>(exit - exits_.begin());
    }
    if (!roster_) {
        count(entryOfName(name), none, +1);
        byLatest_.insert(at);
    } else if (name.school != none) {
        // The school's first report and its latest, of those under all its names.
        School& s = schools_[name.school];
        // Worked out afresh from the whole list, because the name just changed may have gained or
        // lost either place.
        s.latest = s.first = none;
        for (std::uint32_t k = s.names; k != none; k = names_[k].next) {
            const Name& n = names_[k];
            if (s.first == none || n.firstAt < names_[s.first].firstAt) s.first = k;
            if (s.latest == none || n.laterThan(names_[s.latest])) s.latest = k;
        }
        count(entryOf(name.school), name.school, +1);
    }
    // The next facts() builds anew, while readers holding the earlier facts keep them unchanged.
    made_ = nullptr;
}

// The names and the two indexes over them refer to each other, so they are emptied together.
// exits_ stays, and a carrier met again gets its old index.
void OpenRound::clear() {
    byLatest_.clear();
    byName_.clear();
    names_.clear();
    std::fill(schools_.begin(), schools_.end(), School{});
    counts_ = empty_;
    received_ = unmatched_ = 0;
    made_ = nullptr;
}

std::vector<std::string> OpenRound::names() const {
    std::vector<std::string> names;
    names.reserve(names_.size());
    for (const Name& name : names_) names.push_back(*name.typed);
    return names;
}

std::vector<std::string> OpenRound::namesHolding(std::string_view text, long long& reports) const {
    std::vector<std::string> names;
    // Set here, so the caller's earlier value is not added to. An empty `text` is found in every
    // name.
    reports = 0;
    for (const Name& name : names_)
        if (name.typed->find(text) != std::string::npos) {
            names.push_back(*name.typed);
            reports += name.reports;
        }
    return names;
}

// Without a roster every Name::school is `none`, which would make all names look unmatched, so the
// list is left empty.
std::vector<UnmatchedName> OpenRound::unmatchedNames() const {
    std::vector<UnmatchedName> names;
    if (roster_)
        for (const Name& name : names_)
            if (name.school == none)
                names.push_back({*name.typed, name.reports, name.latestAt.text()});
    return names;
}

std::vector<std::string> OpenRound::namesOf(std::size_t school) const {
    std::vector<const Name*> found;
    for (std::uint32_t k = schools_[school].names; k != none; k = names_[k].next)
        found.push_back(&names_[k]);
    std::sort(found.begin(), found.end(),
              [](const Name* a, const Name* b) { return a->laterThan(*b); });
    std::vector<std::string> names;
    for (const Name* name : found) names.push_back(*name->typed);
    return names;
}

// Reads byLatest_, which is filled only without a roster; with one the result is empty.
std::vector<std::string> OpenRound::namesWith(std::string_view flag, std::string_view text,
                                              bool oldestFirst, std::size_t skip, std::size_t limit,
                                              std::size_t* total) const {
    std::vector<std::string> names;
    std::size_t passed = 0;
    const auto visit = [&](std::uint32_t k) {
        const Name& name = names_[k];
        if ((!flag.empty() && !name.raises(flag)) || name.typed->find(text) == std::string::npos)
            return true;
        // passed++ counts each match, on the page or not: with skip 2, limit 2 and five matches,
        // the third and fourth are kept and `passed` ends at 5.
        if (passed++ >= skip && names.size() < limit) names.push_back(*name.typed);
        return total || names.size() < limit;  // past the page, only counted
    };
    // Every name is there when nothing is asked of it: the page starts where it starts.
    if (flag.empty() && text.empty()) {
        if (total) *total = byLatest_.size();
        // Held to the size, because advancing an iterator past the end is undefined.
        skip = std::min(skip, byLatest_.size());
        const auto take = [&](auto from, auto end) {
            std::advance(from, static_cast<std::ptrdiff_t>(skip));
            for (; from != end && names.size() < limit; ++from)
                names.push_back(*names_[*from].typed);
        };
        if (oldestFirst)
            take(byLatest_.rbegin(), byLatest_.rend());
        else
            take(byLatest_.begin(), byLatest_.end());
        return names;
    }
    if (oldestFirst) {
        // The work is done by visit in the condition; its false ends the walk once the page is
        // full and no total is wanted.
        for (auto k = byLatest_.rbegin(); k != byLatest_.rend() && visit(*k); ++k) {
        }
    } else {
        for (auto k = byLatest_.begin(); k != byLatest_.end() && visit(*k); ++k) {
        }
    }
    if (total) *total = passed;
    return names;
}

RosterEntry OpenRound::rosterEntry(std::size_t school) const {
    RosterEntry entry;
    const School& s = schools_[school];
    if (s.latest == none) return entry;
    // The entry's reports are summed over all the school's names, while row.reports below is that
    // of the latest name alone.
    for (std::uint32_t k = s.names; k != none; k = names_[k].next)
        entry.reports += names_[k].reports;
    entry.firstAt = names_[s.first].firstAt.text();
    entry.reportedAs = namesOf(school);
    const Name& latest = names_[s.latest];
    SchoolRow& row = entry.latest.emplace();
    row.reports = latest.reports;
    row.firstAt = latest.firstAt.text();
    row.latest.id = latest.latestId;
    row.latest.receivedAt = latest.latestAt.text();
    row.latest.report.fields[ReportField::school] = *latest.typed;
    return entry;
}

// Flag bits of 0 come both from a missing school and from a report without flags; the status tells
// them apart. take() sets `first` and `latest` together, so `latest` needs no test of its own.
std::pair<RoundStatus, unsigned> OpenRound::statusOf(std::size_t school) const {
    const School& s = schools_[school];
    if (s.first == none) return {RoundStatus::missing, 0};
    return {withReport(RoundStatus::missing, round_, names_[s.first].firstAt.view()),
            names_[s.latest].flags};
}

// The time is a view into names_, so it must be used or copied before the next take() or clear().
std::optional<std::pair<std::string_view, long long>> OpenRound::latestOf(
    std::size_t school) const {
    const std::uint32_t k = schools_[school].latest;
    if (k == none) return std::nullopt;
    return std::pair{names_[k].latestAt.view(), names_[k].latestId};
}

std::map<std::size_t, long long> OpenRound::latestSince(std::string_view at) const {
    std::map<std::size_t, long long> since;
    for (std::size_t i = 0; i < schools_.size(); ++i)
        if (const std::uint32_t k = schools_[i].latest;
            k != none && names_[k].latestAt.view() >= at)
            since.emplace(i, names_[k].latestId);
    return since;
}

// Stores what it makes in made_, so it changes the object although it reads like a getter. Until
// the next change, callers share one result.
std::shared_ptr<const RoundFacts> OpenRound::facts() {
    if (made_) return made_;
    auto facts = std::make_shared<RoundFacts>();
    facts->received = received_;
    facts->counts = counts_;
    if (roster_) {
        facts->entries.reserve(schools_.size());
        for (std::uint32_t i = 0; i < schools_.size(); ++i) {
            RoundEntry& entry = facts->entries.emplace_back(entryOf(i));
            // A missing school is stored as none rather than as an empty list, so the following
            // round can tell no report from no flags.
            facts->flags.bySchool.push_back(
                entry.status == RoundStatus::missing ? std::nullopt : std::optional(entry.flags));
        }
        if (roster_->scoped) facts->named = names();
        facts->unmatched = unmatchedNames();
    } else {
        for (const Name& name : names_) {
            facts->entries.push_back(entryOfName(name));
            facts->flags.byName.emplace(*name.typed, facts->entries.back().flags);
        }
    }
    return made_ = std::move(facts);
}

RoundCache::Kept& RoundCache::kept(const Key& key) {
    // With 16 keys held, a 17th empties the cache before it is added, while a key already there
    // never does. References returned earlier may then dangle, so they are used only while lock_
    // is held.
    if (!facts_.contains(key) && facts_.size() >= keysKept) facts_.clear();
    return facts_[key];
}

std::shared_ptr<const RoundFacts> RoundCache::find(const Key& key, std::size_t round) {
    const std::lock_guard<std::mutex> guard(lock_);
    // Looked up with find rather than kept(), so a miss adds no key and cannot empty the cache.
    const auto kept = facts_.find(key);
    if (kept == facts_.end()) return nullptr;
    const auto it = kept->second.closed.find(round);
    return it == kept->second.closed.end() ? nullptr : it->second;
}

// `stale` and `make` run with lock_ held, and the mutex is not recursive, so neither may call back
// into this cache.
std::shared_ptr<OpenRound> RoundCache::open(
    const Key& key, std::size_t round, const std::function<bool(const OpenRound&)>& stale,
    const std::function<std::shared_ptr<OpenRound>()>& make) {
    const std::lock_guard<std::mutex> guard(lock_);
    std::shared_ptr<OpenRound>& open = kept(key).open[round];
    // `stale` is asked only when there is a round to pass it. If `make` throws, the slot keeps
    // what it held.
    if (!open || stale(*open)) open = make();
    return open;
}

void RoundCache::forget() {
    const std::lock_guard<std::mutex> guard(lock_);
    facts_.clear();
}

void RoundCache::keep(const Key& key, std::size_t round, std::shared_ptr<const RoundFacts> facts) {
    const std::lock_guard<std::mutex> guard(lock_);
    Kept& k = kept(key);
    k.closed[round] = std::move(facts);
    // Only the cache's own hold on the open round ends; a reader still using it keeps it alive
    // through its shared_ptr.
    k.open.erase(round);
}

}  // namespace netcheck::collector
