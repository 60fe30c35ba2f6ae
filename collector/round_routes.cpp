// The dashboard by round.
#include "round_routes.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "answers.h"
#include "dashboard/html.h"
#include "dashboard/round_pages.h"
#include "logs/log.h"
#include "roster_routes.h"
#include "rules/district_time.h"
#include "text/utf8.h"

namespace netcheck::collector {

// The result starts with an ampersand, so it is meant to follow a parameter already in the link.
// All of time is spelled out as round=all, because roundChoice reads a missing round as the
// current one; without it a reader of all time would land in the current round at the next link.
std::string RoundChoice::link() const {
    if (!rounds) return "";
    return "&round=" + (index ? encodeQueryValue((*rounds)[*index].name) : std::string("all"));
}

// None is returned for one case alone: a name that is no round's. Without rounds the query is not
// looked at, and the choice comes back with neither rounds nor index. An empty name takes the
// current round; where currentRound finds none the index stays unset, which is the same choice as
// "all". The word "all" is tested before the names are compared.
std::optional<RoundChoice> roundChoice(const std::string& query,
                                       std::shared_ptr<const std::vector<Round>> rounds,
                                       std::chrono::system_clock::time_point now) {
    // The parameter is moved from here, so the lines below must go through choice.rounds.
    RoundChoice choice{std::move(rounds), std::nullopt};
    if (!choice.rounds) return choice;
    const std::string name = formValue(query, "round");
    if (name == "all") return choice;
    if (name.empty()) {
        choice.index = currentRound(*choice.rounds, now);
        return choice;
    }
    const auto found = std::find_if(choice.rounds->begin(), choice.rounds->end(),
                                    [&](const Round& r) { return r.name == name; });
    if (found == choice.rounds->end()) return std::nullopt;
    choice.index = static_cast<std::size_t>(found - choice.rounds->begin());
    return choice;
}

namespace {

// Every school name with a report in the round, or of all time (allOfTime).
bool eachSchoolOf(Store& store, const Round& round, const VisitSchool& visit) {
    // An empty start is the mark of all of time throughout this code; keptOpen makes the same
    // distinction. A false result means that the database failed, not that there were no schools.
    return round.start.empty() ? eachSchool(store, {}, false, visit)
                               : eachSchoolInRound(store, round.start, visit);
}

// The flags of each roster school's latest report in a round; none where it has none there.
std::optional<RosterTally> tallyOf(Store& store, const Roster& roster, const Round& round) {
    // The visitor returns true to go on to the next row. A failure part way drops the whole tally,
    // so that callers do not take half-read figures for schools that did not report.
    RosterTally tally(roster);
    if (!eachSchoolOf(store, round, [&](const SchoolRow& row) {
            tally.add(row);
            return true;
        }))
        return std::nullopt;
    return tally;
}

std::optional<std::string> firstIn(const RosterEntry& e) {
    return e.reported() ? std::optional(e.firstAt) : std::nullopt;
}

}  // namespace

// Index i means the same school in roster.schools, tally.schools, entries, diagnoses and
// before->bySchool, so none of them may be sorted or shortened alone. A school without a report
// keeps an empty diagnosis and no flags, but still has its entry. Pass null for before when there
// is no round to compare with.
std::optional<RosterRound> rosterRound(Store& store, const Roster& roster, const Round& round,
                                       const RoundFlags* before, const CarrierRanges& ranges) {
    RosterRound r(roster);
    auto now = tallyOf(store, roster, round);
    if (!now) return std::nullopt;
    r.tally = std::move(*now);
    r.entries.resize(roster.schools.size());
    r.diagnoses.resize(roster.schools.size());
    for (std::size_t i = 0; i < roster.schools.size(); ++i) {
        const RosterEntry& e = r.tally.schools[i];
        RoundEntry& entry = r.entries[i];
        entry.status = statusIn(round, firstIn(e));
        if (e.reported()) {
            r.diagnoses[i] = diagnose(e.latest->latest.report.fields, ranges);
            entry.flags = r.diagnoses[i].flags;
            entry.exitCarrier = r.diagnoses[i].exitCarrier;
        }
        // The size test covers flags that were not taken by a roster: NamedRound::flags fills
        // byName and leaves bySchool empty. The entry then has nothing to be compared with.
        if (before && i < before->bySchool.size()) entry.before = before->bySchool[i];
    }
    return r;
}

// A missing school still takes a slot, as an empty optional, so that positions stay those of the
// roster. With schools A, B and C where B did not report, the result is A's flags, nothing, C's
// flags. Nothing (no report) differs from an empty list (a report without flags).
RoundFlags RosterRound::flags() const {
    RoundFlags f;
    for (const RoundEntry& e : entries)
        f.bySchool.push_back(e.status == RoundStatus::missing ? std::nullopt
                                                              : std::optional(e.flags));
    return f;
}

// The rows are all gathered and sorted before the entries and diagnoses are made, since the three
// lists are matched by index from then on. Sorting the schools later would give them each other's
// flags.
std::optional<NamedRound> namedRound(Store& store, const Round& round, const RoundFlags* before,
                                     const CarrierRanges& ranges) {
    NamedRound r;
    if (!eachSchoolOf(store, round, [&](const SchoolRow& row) {
            r.schools.push_back(row);
            return true;
        }))
        return std::nullopt;
    // Newest first, as the school view lists every school.
    std::sort(r.schools.begin(), r.schools.end(), [](const SchoolRow& a, const SchoolRow& b) {
        // The operands are compared with greater-than, which puts the latest time first; of two
        // reports received at the same time, the one with the higher id comes first, so the order
        // does not change from one read to the next.
        return std::tie(a.latest.receivedAt, a.latest.id) >
               std::tie(b.latest.receivedAt, b.latest.id);
    });
    for (const SchoolRow& row : r.schools) {
        RoundEntry& entry = r.entries.emplace_back();
        entry.status = statusIn(round, row.firstAt);
        r.diagnoses.push_back(diagnose(row.latest.report.fields, ranges));
        entry.flags = r.diagnoses.back().flags;
        entry.exitCarrier = r.diagnoses.back().exitCarrier;
        if (!before) continue;
        // The match is by the name exactly as typed. A name that had no report in the round
        // before, or was spelled otherwise there, leaves entry.before unset.
        if (auto it = before->byName.find(row.latest.report.fields[ReportField::school]);
            it != before->byName.end())
            entry.before = it->second;
    }
    return r;
}

// Here the flags are kept by name and not by position, since the schools' order follows their
// latest reports and differs between rounds. A name without a report in the round simply has no
// key.
RoundFlags NamedRound::flags() const {
    RoundFlags f;
    for (std::size_t i = 0; i < schools.size(); ++i)
        f.byName.emplace(schools[i].latest.report.fields[ReportField::school], entries[i].flags);
    return f;
}

// Reads a round from the store in full and keeps what it comes to: flags for comparing the next
// round, entries, counts and reports received. With a roster the schools are its own, otherwise
// the names typed. A null before means the first round; a null result means that the database
// failed.
std::shared_ptr<const RoundFacts> readRoundFacts(Store& store, const Round& round,
                                                 const std::shared_ptr<const RoundFacts>& before,
                                                 const std::shared_ptr<const Roster>& roster,
                                                 const CarrierRanges& ranges) {
    auto facts = std::make_shared<RoundFacts>();
    const RoundFlags* flags = before ? &before->flags : nullptr;
    if (roster) {
        auto r = rosterRound(store, *roster, round, flags, ranges);
        if (!r) return nullptr;
        // Reports under names that match no school count as received too, so the total is of
        // reports and not of the roster's schools. Both sums, and the flags, must be taken before
        // the moves below empty the lists they read.
        for (const RosterEntry& e : r->tally.schools) facts->received += e.reports;
        for (const UnmatchedName& n : r->tally.unmatched) facts->received += n.reports;
        for (const RosterEntry& e : r->tally.schools)
            if (roster->scoped)
                facts->named.insert(facts->named.end(), e.reportedAs.begin(), e.reportedAs.end());
        facts->unmatched = std::move(r->tally.unmatched);
        facts->flags = r->flags();
        facts->entries = std::move(r->entries);
    } else {
        auto r = namedRound(store, round, flags, ranges);
        if (!r) return nullptr;
        for (const SchoolRow& row : r->schools) facts->received += row.reports;
        facts->flags = r->flags();
        facts->entries = std::move(r->entries);
    }
    // The entries have just been moved into facts, so they are counted from there. The roster
    // pointer may be null, for a round by names.
    facts->counts = countRound(roster.get(), facts->entries);
    return facts;
}

namespace {

// What an open round comes to: what was kept of it, with the names whose figures changed since
// taken in. Kept afresh when the round before it came to something else meanwhile (it was open
// too, a minute ago).
// The round kept with the names changed since taken in, its lock held by `guard`; none when the
// database failed.
std::shared_ptr<OpenRound> keptOpen(Store& store, const RoundCache::Key& key, std::size_t index,
                                    const Round& round,
                                    const std::shared_ptr<const RoundFacts>& before,
                                    const std::shared_ptr<const Roster>& roster,
                                    const std::shared_ptr<const CarrierRanges>& ranges,
                                    RoundCache& cache, std::unique_lock<std::mutex>& guard) {
    // The round before is compared by pointer, not by content. A closed one comes from the cache
    // as the same object, so what is kept goes on being used; another object, even with equal
    // figures, makes the open round start again, because its entries were compared with the old
    // one.
    const auto open = cache.open(
        key, index, [&](const OpenRound& kept) { return kept.before() != before; },
        [&] { return std::make_shared<OpenRound>(roster, round, before, ranges); });
    // The lock is handed to the caller through guard and must be held for as long as the caller
    // reads the result. It is taken before the changes are read, so two requests cannot take rows
    // into the same round at once.
    guard = std::unique_lock<std::mutex>(open->lock);
    const auto afresh = [&] { open->clear(); };
    const auto take = [&](const SchoolRow& row) {
        open->take(row);
        return true;
    };
    // All of time (allOfTime) is read from the names' figures of all time.
    if (!(round.start.empty()
              ? eachSchoolChanged(store, open->mark, afresh, take)
              : eachSchoolChangedInRound(store, round.start, open->mark, afresh, take)))
        return nullptr;
    return open;
}

std::shared_ptr<const RoundFacts> openFacts(Store& store, const RoundCache::Key& key,
                                            std::size_t index, const Round& round,
                                            const std::shared_ptr<const RoundFacts>& before,
                                            const std::shared_ptr<const Roster>& roster,
                                            const std::shared_ptr<const CarrierRanges>& ranges,
                                            RoundCache& cache) {
    // The lock is local: it lasts until facts() has made its result, and the caller gets that
    // without a lock to mind.
    std::unique_lock<std::mutex> guard;
    const auto open = keptOpen(store, key, index, round, before, roster, ranges, cache, guard);
    return open ? open->facts() : nullptr;
}

}  // namespace

// All of time is kept as if it were one more open round, in a slot of its own, with an empty start
// and no round before it. It works without rounds too, where choice.rounds is null and merely part
// of the key. The caller must hold guard while it uses the result.
std::shared_ptr<OpenRound> allTimeKept(Store& store, const RoundChoice& choice,
                                       const std::shared_ptr<const Roster>& roster,
                                       const std::shared_ptr<const CarrierRanges>& ranges,
                                       RoundCache& cache, std::unique_lock<std::mutex>& guard) {
    return keptOpen(store, {choice.rounds, roster, ranges}, RoundCache::allOfTime, allOfTime(),
                    nullptr, roster, ranges, cache, guard);
}

namespace {

// To be called with the round's lock held. The names are gathered only for a roster that is
// scoped, where overview needs them to read the figures of those schools alone.
KeptCounts countsOf(const OpenRound& kept, const Roster* roster) {
    return {kept.counts(), kept.received(), kept.unmatched(),
            roster && roster->scoped ? kept.names() : std::vector<std::string>{}};
}

}  // namespace

std::optional<KeptCounts> allTimeCounts(Store& store, const RoundChoice& choice,
                                        const std::shared_ptr<const Roster>& roster,
                                        const std::shared_ptr<const CarrierRanges>& ranges,
                                        RoundCache& cache) {
    std::unique_lock<std::mutex> guard;
    const auto kept = allTimeKept(store, choice, roster, ranges, cache, guard);
    if (!kept) return std::nullopt;
    return countsOf(*kept, roster.get());
}

// Gives the figures of any round in choice.rounds, not just the chosen one, so choice.rounds must
// be set and index within it. A closed round is answered from its kept facts. An open one is
// brought up to date and only counted, without the full facts that roundFacts would make of it.
std::optional<KeptCounts> roundCounts(Store& store, const RoundChoice& choice, std::size_t index,
                                      const std::shared_ptr<const Roster>& roster,
                                      const std::shared_ptr<const CarrierRanges>& ranges,
                                      RoundCache& cache) {
    const Round& round = (*choice.rounds)[index];
    // A round is judged by the time of a minute ago, so it counts as open for one minute after its
    // end. If it ended thirty seconds ago, the time asked about is still thirty seconds before
    // that end, and the round is read as open.
    const std::string now = storedTime(std::chrono::system_clock::now() - std::chrono::minutes(1));
    if (closedAt(round, now)) {
        const auto facts = roundFacts(store, choice, index, roster, ranges, cache);
        if (!facts) return std::nullopt;
        return KeptCounts{facts->counts, facts->received,
                          static_cast<long long>(facts->unmatched.size()), facts->named};
    }
    // An open round's entries hold what the round before had, so that one's facts come first.
    // Round 0 has none before it, and null is then the right value and no failure.
    std::shared_ptr<const RoundFacts> before;
    if (index > 0 && !(before = roundFacts(store, choice, index - 1, roster, ranges, cache)))
        return std::nullopt;
    std::unique_lock<std::mutex> guard;
    const auto open = keptOpen(store, {choice.rounds, roster, ranges}, index, round, before, roster,
                               ranges, cache, guard);
    if (!open) return std::nullopt;
    return countsOf(*open, roster.get());
}

// The names come from all of time, whatever round is chosen. The school is its index in the
// roster. The list is returned while the lock is still held.
std::optional<std::vector<std::string>> rosterSchoolNames(
    Store& store, const RoundChoice& choice, const std::shared_ptr<const Roster>& roster,
    const std::shared_ptr<const CarrierRanges>& ranges, RoundCache& cache, std::size_t school) {
    std::unique_lock<std::mutex> guard;
    const auto open = allTimeKept(store, choice, roster, ranges, cache, guard);
    if (!open) return std::nullopt;
    return open->namesOf(school);
}

// Each round is compared with the one before it, so asking for one may mean reading several. The
// facts of closed rounds are kept under the rounds, roster and ranges they were found with;
// another roster or other ranges make another key.
std::shared_ptr<const RoundFacts> roundFacts(Store& store, const RoundChoice& choice,
                                             std::size_t index,
                                             const std::shared_ptr<const Roster>& roster,
                                             const std::shared_ptr<const CarrierRanges>& ranges,
                                             RoundCache& cache) {
    const RoundCache::Key key{choice.rounds, roster, ranges};
    if (auto kept = cache.find(key, index)) return kept;
    // The rounds before it that are not kept yet, oldest first: each one's flags the next's.
    std::shared_ptr<const RoundFacts> before;
    // Steps back to the first round that has to be read. For index 4 with round 2 kept and 3 not,
    // from goes to 3 and stops there, with before holding round 2; rounds 3 and 4 are then read.
    // When nothing is kept, from reaches 0 and before stays null.
    std::size_t from = index;
    while (from > 0 && !(before = cache.find(key, from - 1))) --from;
    // The time is taken once for the whole loop. Both tests of closedAt below must agree: if a
    // round closed between them, facts read while it was open would be kept as final.
    const std::string now = storedTime(std::chrono::system_clock::now() - std::chrono::minutes(1));
    for (std::size_t i = from; i <= index; ++i) {
        const Round& round = (*choice.rounds)[i];
        auto facts = closedAt(round, now)
                         ? readRoundFacts(store, round, before, roster, *ranges)
                         : openFacts(store, key, i, round, before, roster, ranges, cache);
        // Rounds kept earlier in the loop stay in the cache, so the next request goes on from
        // there and does not read them again.
        if (!facts) return nullptr;
        // Only a closed round is kept here. An open one still gets reports, and its facts as of
        // now would hide them.
        if (closedAt(round, now)) cache.keep(key, i, facts);
        before = std::move(facts);
    }
    return before;
}

// The results are dropped on purpose: the reads are made for what they leave in the cache, so a
// later request finds it there. A failed read is not reported, and the request that needs the
// figures reads them itself. The endpoints are captured by reference and must outlive the read.
void readRoundsAhead(StorePool& pool, Endpoints& endpoints) {
    pool.read(
        [&endpoints](Store& store) {
            // Loaded once, so that the index found below belongs to the same list of rounds that
            // it is used with. The pointer may be null: all of time is then read ahead, and no
            // round.
            const auto rounds = endpoints.rounds.load();
            allTimeCounts(store, RoundChoice{rounds, std::nullopt}, endpoints.roster.load(),
                          endpoints.carrierRanges.load(), endpoints.closedRounds);
            const auto index =
                rounds ? currentRound(*rounds, std::chrono::system_clock::now()) : std::nullopt;
            if (index)
                roundCounts(store, RoundChoice{rounds, index}, *index, endpoints.roster.load(),
                            endpoints.carrierRanges.load(), endpoints.closedRounds);
            if (const auto roster = endpoints.roster.load()) readyToSuggest(*roster);
        },
        true);
}

// Without rounds the page keeps its defaults. With them, a choice without an index is shown as
// "all", the same word that roundChoice takes back from the query.
RoundPage roundPage(const RoundChoice& choice) {
    RoundPage page;
    if (!choice.rounds) return page;
    for (const Round& r : *choice.rounds) page.rounds.push_back(r.name);
    page.selected = choice.round() ? choice.round()->name : "all";
    page.byRound = choice.round() != nullptr;
    return page;
}

namespace {

// The previous round's facts, when the chosen round has one; `failed` when the database did not
// answer.
std::shared_ptr<const RoundFacts> previousFacts(Store& store, const RoundChoice& choice,
                                                const std::shared_ptr<const Roster>& roster,
                                                const std::shared_ptr<const CarrierRanges>& ranges,
                                                RoundCache& cache, bool& failed) {
    // Null alone is ambiguous: it can mean that no round comes before, or that the read failed.
    // Callers must look at failed before they use a null result as "nothing to compare with".
    failed = false;
    if (!choice.previous()) return nullptr;
    auto facts = roundFacts(store, choice, *choice.index - 1, roster, ranges, cache);
    failed = !facts;
    return facts;
}

// Whether a school's entry passes a view's filters of a round.
bool inView(const RoundEntry& e, StatusFilter status, const std::optional<FlagChange>& change,
            std::size_t flag) {
    // The flag counts here only together with a change; an index past the last flag is passed on
    // as an empty name. A flag without a change is left to the callers: namedInView tests it for
    // typed names, RosterMatcher for roster schools.
    if (!statusMatches(status, e.status)) return false;
    return !change || changeMatches(e, *change, flag < flagNames.size() ? flagNames[flag] : "");
}

// The same for a name typed, whose flag filter, without a change, asks for the flag raised.
bool namedInView(const RoundEntry& e, StatusFilter status, const std::optional<FlagChange>& change,
                 std::size_t flag) {
    // Once a change is asked for, changeMatches alone decides about the flag. Asking as well that
    // it be raised now would drop schools whose change lies in having lost it.
    return inView(e, status, change, flag) &&
           (change || flag >= flagNames.size() ||
            std::find(e.flags.begin(), e.flags.end(), flagNames[flag]) != e.flags.end());
}

// The school view of a round by the names typed, without a roster.
HttpResponse namedSchools(Store& store, const RoundChoice& choice, const SchoolQuery& q,
                          StatusFilter status, const std::optional<FlagChange>& change,
                          const std::shared_ptr<const CarrierRanges>& ranges, RoundCache& cache,
                          bool json, int offset) {
    bool failed = false;
    // The roster is passed as null, which also makes it part of the cache key: facts by typed
    // names are not mixed with those by a roster.
    const auto before = previousFacts(store, choice, nullptr, ranges, cache, failed);
    auto r = failed
                 ? std::nullopt
                 : namedRound(store, *choice.round(), before ? &before->flags : nullptr, *ranges);
    if (!r) return refusal(503, readUnavailable);
    std::string body = json ? "{\"schools\":[" : schoolsPageStart(q);
    // The number of matches to pass over; pages count from 1. If a page held 50 schools, page 3
    // would pass over the first 100.
    const long long first = (q.page - 1) * schoolsPerPage;
    long long total = 0, shown = 0;
    const auto n = static_cast<long long>(r->schools.size());
    for (long long k = 0; k < n; ++k) {
        // The list is newest first, so oldest first is the same list walked from its end: of 5
        // schools, k = 0 takes index 4. Row, entry and diagnosis must all be taken with i, not k.
        const auto i = static_cast<std::size_t>(q.oldestFirst ? n - 1 - k : k);
        const SchoolRow& row = r->schools[i];
        const RoundEntry& e = r->entries[i];
        if (!namedInView(e, status, change, q.flag) ||
            row.latest.report.fields[ReportField::school].find(q.school) == std::string::npos)
            continue;
        // The total goes up for a match whether or not it is shown, and the loop runs on after the
        // page is full, so the total covers all pages. The value before the increment is compared:
        // with first = 100, the 101st match is the first one shown.
        if (total++ < first || shown == schoolsPerPage) continue;
        if (!json) {
            body += schoolsPageRow(row, r->diagnoses[i], offset);
        } else {
            std::string school = schoolJson(row, r->diagnoses[i], offset);
            // An object ending in "x":1} becomes "x":1 and then a comma, the round's members and a
            // new brace. This needs schoolJson to end in its closing brace, with nothing after it.
            school.pop_back();  // its closing brace, after the round's members
            body += (shown > 0 ? "," : "") + school + "," + roundMembers(e) + "}";
        }
        ++shown;
    }
    if (!json) return page(200, body + schoolsPageEnd(q, total));
    return jsonAnswer(body + "],\"page\":" + std::to_string(q.page) + ",\"per_page\":" +
                      std::to_string(schoolsPerPage) + ",\"total\":" + std::to_string(total) + "}");
}

// The overview of a round.
HttpResponse overview(Store& store, const RoundChoice& choice, const SchoolFilter& school,
                      const std::shared_ptr<const Roster>& roster,
                      const std::shared_ptr<const CarrierRanges>& ranges, RoundCache& cache,
                      int offset) {
    // The choice must have a round; roundRead answers for nothing else here. Any read that fails
    // gives 503 for the whole page and not a page with some figures missing.
    const Round& round = *choice.round();
    Overview o;
    o.school = school;
    o.utcOffset = offset;
    o.round = round.name;
    o.roundLink = choice.link();
    o.roundSelector = roundPage(choice).selector("/dashboard");
    bool failed = false;
    const auto before = previousFacts(store, choice, roster, ranges, cache, failed);
    const auto now =
        failed ? std::nullopt : roundCounts(store, choice, *choice.index, roster, ranges, cache);
    if (!now) return refusal(503, readUnavailable);
    o.total = now->received;
    o.perExit = exitCarrierCounts(now->counts.exitCarriers);
    o.firstDay = round.firstDay;
    o.roundSection = roundOverview(roundPage(choice), now->counts,
                                   before ? &before->counts : nullptr, roster != nullptr);
    // The round's bounds go with the school filter, so the latest reports listed are those within
    // both. A round without an end leaves before empty.
    SchoolFilter inRound = school;
    inRound.from = round.start;
    inRound.before = round.end.value_or("");
    // A 片区 head's figures come from the reports under her schools' names, of all time.
    std::optional<ScopedFigures> mine;
    // For a scoped roster the names must be known first: the names kept from all of time select
    // the reports, and inRound then bounds the latest of them.
    if (roster && roster->scoped) {
        const auto kept = allTimeCounts(store, choice, roster, ranges, cache);
        if (!kept || !(mine = scopedFigures(store, kept->named, inRound, offset, 50)))
            return refusal(503, readUnavailable);
    }
    o.perCarrier = chartedCarriers(mine ? mine->perCarrier : reportsPerCarrier(store), *ranges);
    // The round's days of the latest that have reports.
    const std::string last = choice.index && *choice.index + 1 < choice.rounds->size()
                                 ? (*choice.rounds)[*choice.index + 1].firstDay
                                 : "";
    // Days are compared as text. The round's own first day is included and the next round's is
    // not; the last round has no upper bound, so any later day is kept.
    for (Count& day : mine ? mine->perDay : reportsPerDay(store, offset))
        if (day.key >= round.firstDay && (last.empty() || day.key < last))
            o.perDay.push_back(std::move(day));
    if (mine) {
        // The visitor adds the row and then asks whether to go on, so the 50th row is kept and
        // ends the read. Ending it this way is not a failure; only a database error leads to the
        // 503.
        o.latest = std::move(mine->latest);
    } else if (!eachReport(store, inRound, [&](const ReportRow& row) {
                   o.latest.push_back(row);
                   return o.latest.size() < 50;
               })) {
        return refusal(503, readUnavailable);
    }
    return page(200, overviewPage(o));
}

}  // namespace

std::optional<RosterListing> rosterListing(Store& store, const RoundChoice& choice,
                                           const RosterQuery& q,
                                           const std::shared_ptr<const Roster>& roster,
                                           const std::shared_ptr<const CarrierRanges>& ranges,
                                           RoundCache& cache, std::size_t from, std::size_t count) {
    // Two steps share this listing: listed gets the index of every school that passes the filters,
    // in order, and then entries are made for the part from from, at most count of them. The full
    // length of listed remains for paging.
    RosterListing listing;
    // The order: by the latest report (in the round), a school without one the earliest of all;
    // those that tie stay in the roster's order. `latest` tells a school's.
    const auto order = [&](const auto& latest) {
        if (q.order == RosterOrder::roster) return;
        const auto earlier = [&](std::size_t a, std::size_t b) { return latest(a) < latest(b); };
        // Newest first swaps the arguments and does not reverse the sorted list. If schools 3 and
        // 7 both have no report, they come first in one order and last in the other, but as 3, 7
        // both times; a reversal would give 7, 3.
        if (q.order == RosterOrder::oldest)
            std::stable_sort(listing.listed.begin(), listing.listed.end(), earlier);
        else
            std::stable_sort(listing.listed.begin(), listing.listed.end(),
                             [&](std::size_t a, std::size_t b) { return earlier(b, a); });
    };
    const auto shown = [&](const auto& add) {
        // A start past the end becomes the end and shows nothing. With 98 listed, from 95 and a
        // count of 20, the end is 95 + min(20, 3) = 98. Taking the smaller number before adding
        // also keeps a very large count from overflowing.
        listing.from = std::min(from, listing.listed.size());
        const std::size_t end =
            listing.from + std::min(count, listing.listed.size() - listing.from);
        for (std::size_t k = listing.from; k < end; ++k) add(listing.listed[k]);
    };
    const bool inRound = choice.round() != nullptr;
    // What is kept of all time, or of the round while it is open: each school's flags were
    // found as its latest report came in, and only the schools shown are made whole.
    const auto fromKept = [&](const OpenRound& kept) {
        const RosterMatcher matches(*roster, q.filter);
        for (std::size_t i = 0; i < roster->schools.size(); ++i) {
            // The tests use the kept status and flags and make no rows; entryOf is asked only when
            // a change is wanted. Outside a round the status does not filter, it only tells
            // whether the school has reported.
            const auto [status, flags] = kept.statusOf(i);
            if (inRound && !statusMatches(q.status, status)) continue;
            if (!matches(i, status != RoundStatus::missing, flags)) continue;
            if (q.change && !changeMatches(kept.entryOf(i), *q.change,
                                           q.flag < flagNames.size() ? flagNames[q.flag] : ""))
                continue;
            listing.listed.push_back(i);
        }
        order([&](std::size_t i) { return kept.latestOf(i); });
        // roundEntries runs beside entries in a round and stays empty for all of time, so it must
        // not be indexed without knowing which was asked.
        shown([&](std::size_t i) {
            listing.entries.push_back(kept.rosterEntry(i));
            if (inRound) listing.roundEntries.push_back(kept.entryOf(i));
        });
        if (!roster->scoped) listing.unmatched = kept.unmatched();
        // Tells that the rows come from what is kept and not from the store. A caller that shows
        // the reports' texts must call readLatest first.
        listing.latestRead = false;
    };
    const std::string now = storedTime(std::chrono::system_clock::now() - std::chrono::minutes(1));
    // Declared out here so that the lock taken in either branch lasts until fromKept has copied
    // what it needs.
    std::unique_lock<std::mutex> guard;
    if (!inRound) {
        const auto kept = allTimeKept(store, choice, roster, ranges, cache, guard);
        if (!kept) return std::nullopt;
        fromKept(*kept);
        return listing;
    }
    bool failed = false;
    const auto before = previousFacts(store, choice, roster, ranges, cache, failed);
    if (failed) return std::nullopt;
    const Round& round = *choice.round();
    if (!closedAt(round, now)) {
        const auto open = keptOpen(store, {choice.rounds, roster, ranges}, *choice.index, round,
                                   before, roster, ranges, cache, guard);
        if (!open) return std::nullopt;
        fromKept(*open);
        return listing;
    }
    // A closed round is read whole: only what it comes to is kept of it.
    auto r = rosterRound(store, *roster, round, before ? &before->flags : nullptr, *ranges);
    if (!r) return std::nullopt;
    // The matcher and the sort below read the tally, and the sort keys are views into its strings.
    // That is why the entries are moved out only in the last step, when both are done; an index
    // stands once in listed, so nothing is moved twice.
    const RosterMatcher matches(r->tally, q.filter);
    for (std::size_t i = 0; i < roster->schools.size(); ++i)
        if (inView(r->entries[i], q.status, q.change, q.flag) && matches(i, r->diagnoses[i].flags))
            listing.listed.push_back(i);
    order([&](std::size_t i) {
        const auto& latest = r->tally.schools[i].latest;
        return latest ? std::optional(std::pair<std::string_view, long long>(
                            latest->latest.receivedAt, latest->latest.id))
                      : std::nullopt;
    });
    shown([&](std::size_t i) {
        listing.entries.push_back(std::move(r->tally.schools[i]));
        listing.roundEntries.push_back(std::move(r->entries[i]));
    });
    if (!roster->scoped) listing.unmatched = static_cast<long long>(r->tally.unmatched.size());
    return listing;
}

// Replaces the reports of the listed schools by the stored ones. Schools without a report are
// passed over, and a second call after success does nothing. On false some entries may already be
// replaced, and latestRead stays unset, so another call goes through them all again.
bool readLatest(Store& store, RosterListing& listing) {
    if (listing.latestRead) return true;
    for (RosterEntry& entry : listing.entries) {
        if (!entry.latest) continue;
        auto row = findReport(store, entry.latest->latest.id);
        if (!row) {
            // Gone since it was taken in (retention took it once a newer one came): the name's
            // latest as it is now.
            SchoolFilter name;
            name.text = entry.latest->latest.report.fields[ReportField::school];
            name.exact = true;
            // The visitor returns false after the first row, since an exact name has only one to
            // give. If the read succeeds but finds no row, the name itself is gone, and that
            // counts as a failure too.
            if (!eachSchool(store, name, false,
                            [&](const SchoolRow& now) {
                                row = now.latest;
                                return false;
                            }) ||
                !row)
                return false;
        }
        // Cut as eachSchool cuts them: the school view shows neither.
        for (const std::size_t f : {ReportField::interfacesInfo, ReportField::routes}) {
            std::string& text = row->report.fields[f];
            text.resize(leading(text, shownChars + 1).size());
        }
        // Only the report is replaced; the other figures of the entry stay as they were when it
        // was listed.
        entry.latest->latest = std::move(*row);
    }
    listing.latestRead = true;
    return true;
}

// All names that pass, newest first, without pages and without the filter by name text. The choice
// must have a round.
std::optional<std::vector<std::string>> namedListing(
    Store& store, const RoundChoice& choice, StatusFilter status,
    const std::optional<FlagChange>& change, std::size_t flag,
    const std::shared_ptr<const CarrierRanges>& ranges, RoundCache& cache) {
    bool failed = false;
    const auto before = previousFacts(store, choice, nullptr, ranges, cache, failed);
    auto r = failed
                 ? std::nullopt
                 : namedRound(store, *choice.round(), before ? &before->flags : nullptr, *ranges);
    if (!r) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < r->schools.size(); ++i)
        if (namedInView(r->entries[i], status, change, flag))
            names.push_back(r->schools[i].latest.report.fields[ReportField::school]);
    return names;
}

// None means that the path, or the choice, is not for this function, and the caller goes on to its
// other views. An answer may also be a refusal, which is not the same as none.
std::optional<Action> roundRead(const HttpRequest& request, const RoundChoice& choice,
                                std::shared_ptr<const Roster> roster,
                                std::shared_ptr<const CarrierRanges> ranges, int offset,
                                RoundCache& cache) {
    if (request.path == "/dashboard/api/rounds") {
        // The rounds, roster and ranges are captured as shared pointers, so they live until the
        // read runs even if newer ones are loaded meanwhile. The cache is captured by reference
        // and must outlive the action.
        return readThen([choice, roster, ranges, &cache](Store& store) {
            const std::vector<Round>& rounds = *choice.rounds;
            std::vector<RoundCounts> counts;
            // Going from the oldest round on lets each find the facts of the one before it in the
            // cache, once that one is closed.
            for (std::size_t i = 0; i < rounds.size(); ++i) {
                auto kept = roundCounts(store, choice, i, roster, ranges, cache);
                if (!kept) return refusal(503, readUnavailable);
                counts.push_back(std::move(kept->counts));
            }
            return jsonAnswer(roundsJson(rounds, counts,
                                         currentRound(rounds, std::chrono::system_clock::now()),
                                         roster != nullptr));
        });
    }
    // The list of rounds above needs no round chosen, so it comes first. Everything below reads
    // choice.round() and must stay after this test.
    if (!choice.round()) return std::nullopt;
    const bool json = request.path == "/dashboard/api/schools";
    if (request.path == "/dashboard") {
        SchoolFilter school;
        school.text = formValue(request.query, "school");
        school.exact = formValue(request.query, "exact") == "1";
        return readThen([=, &cache](Store& store) {
            return overview(store, choice, school, roster, ranges, cache, offset);
        });
    }
    if ((json || request.path == "/dashboard/schools") && !roster) {
        // The filters are read before any database work, so a wrong one is answered with 400 at
        // once. The optionals are taken apart in the capture below, which relies on this check.
        auto q = schoolQuery(request.query);
        const auto status = statusFilter(formValue(request.query, "status"), true);
        std::optional<FlagChange> change;
        if (!q || !status || !changeFilter(formValue(request.query, "change"), change))
            return answerNow(refusal(400, badRequest));
        // The round and the filters in use go along with the query by name and value; filters left
        // empty are not added.
        q->kept = {{"round", choice.round()->name}};
        for (const char* name : {"status", "change"})
            if (const std::string value = formValue(request.query, name); !value.empty())
                q->kept.emplace_back(name, value);
        return readThen([=, &cache, q = *q, status = *status](Store& store) {
            return namedSchools(store, choice, q, status, change, ranges, cache, json, offset);
        });
    }
    return std::nullopt;
}

// None, with the reason in error, when the file cannot be read or the store refuses the rounds.
// Both must succeed, because the reads by round ask the store by a round's start, and it has to
// know those starts first.
std::optional<std::vector<Round>> loadRounds(const Settings& settings, Store& store,
                                             std::string& error) {
    auto rounds = readRounds(settings.roundsFile, settings.utcOffset, error);
    if (!rounds) return std::nullopt;
    std::vector<std::string> starts;
    for (const Round& r : *rounds) starts.push_back(r.start);
    if (!keepRounds(store, starts, error)) {
        error = "the store cannot keep the rounds of " + settings.roundsFile + ": " + error;
        return std::nullopt;
    }
    // There may be no current round, which is no error: the line in the log then just leaves out
    // its name.
    const auto current = currentRound(*rounds, std::chrono::system_clock::now());
    logError(std::to_string(rounds->size()) + " rounds from " + settings.roundsFile +
             (current ? ", the current one " + (*rounds)[*current].name : std::string()));
    return rounds;
}

}  // namespace netcheck::collector
