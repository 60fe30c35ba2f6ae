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
#include "text/utf8.h"

namespace netcheck::collector {

std::string RoundChoice::link() const {
    if (!rounds) return "";
    return "&round=" + (index ? encodeQueryValue((*rounds)[*index].name) : std::string("all"));
}

std::optional<RoundChoice> roundChoice(const std::string& query,
                                       std::shared_ptr<const std::vector<Round>> rounds,
                                       std::chrono::system_clock::time_point now) {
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

// The flags of each roster school's latest report in a round; none where it has none there.
std::optional<RosterTally> tallyOf(Store& store, const Roster& roster, const Round& round) {
    RosterTally tally(roster);
    if (!eachSchoolInRound(store, round.start, [&](const SchoolRow& row) {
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
        }
        if (before && i < before->bySchool.size()) entry.before = before->bySchool[i];
    }
    return r;
}

RoundFlags RosterRound::flags() const {
    RoundFlags f;
    for (const RoundEntry& e : entries)
        f.bySchool.push_back(e.status == RoundStatus::missing ? std::nullopt
                                                              : std::optional(e.flags));
    return f;
}

std::optional<NamedRound> namedRound(Store& store, const Round& round, const RoundFlags* before,
                                     const CarrierRanges& ranges) {
    NamedRound r;
    if (!eachSchoolInRound(store, round.start, [&](const SchoolRow& row) {
            r.schools.push_back(row);
            return true;
        }))
        return std::nullopt;
    // Newest first, as the school view lists every school.
    std::sort(r.schools.begin(), r.schools.end(), [](const SchoolRow& a, const SchoolRow& b) {
        return std::tie(a.latest.receivedAt, a.latest.id) > std::tie(b.latest.receivedAt, b.latest.id);
    });
    for (const SchoolRow& row : r.schools) {
        RoundEntry& entry = r.entries.emplace_back();
        entry.status = statusIn(round, row.firstAt);
        r.diagnoses.push_back(diagnose(row.latest.report.fields, ranges));
        entry.flags = r.diagnoses.back().flags;
        if (!before) continue;
        if (auto it = before->byName.find(row.latest.report.fields[ReportField::school]);
            it != before->byName.end())
            entry.before = it->second;
    }
    return r;
}

RoundFlags NamedRound::flags() const {
    RoundFlags f;
    for (std::size_t i = 0; i < schools.size(); ++i)
        f.byName.emplace(schools[i].latest.report.fields[ReportField::school], entries[i].flags);
    return f;
}

std::optional<RoundFlags> roundFlags(Store& store, const Roster* roster, const Round& round,
                                     const CarrierRanges& ranges) {
    if (roster) {
        auto r = rosterRound(store, *roster, round, nullptr, ranges);
        return r ? std::optional(r->flags()) : std::nullopt;
    }
    auto r = namedRound(store, round, nullptr, ranges);
    return r ? std::optional(r->flags()) : std::nullopt;
}

RoundPage roundPage(const RoundChoice& choice, const std::vector<RoundEntry>* entries) {
    RoundPage page;
    if (!choice.rounds) return page;
    for (const Round& r : *choice.rounds) page.rounds.push_back(r.name);
    page.selected = choice.round() ? choice.round()->name : "all";
    page.entries = entries;
    return page;
}

namespace {

// Each school's entry in a round, by the roster or by the names typed, beside `before`; the
// round's own flags for the round after it go to `after`.
std::optional<std::vector<RoundEntry>> entriesIn(Store& store, const Roster* roster,
                                                 const Round& round, const RoundFlags* before,
                                                 const CarrierRanges& ranges,
                                                 RoundFlags* after = nullptr) {
    if (roster) {
        auto r = rosterRound(store, *roster, round, before, ranges);
        if (!r) return std::nullopt;
        if (after) *after = r->flags();
        return std::move(r->entries);
    }
    auto r = namedRound(store, round, before, ranges);
    if (!r) return std::nullopt;
    if (after) *after = r->flags();
    return std::move(r->entries);
}

// The flags of the round before the chosen one, when there is one; `failed` when the database
// did not answer.
std::optional<RoundFlags> previousFlags(Store& store, const RoundChoice& choice,
                                        const Roster* roster, const CarrierRanges& ranges,
                                        bool& failed) {
    failed = false;
    const Round* previous = choice.previous();
    if (!previous) return std::nullopt;
    auto flags = roundFlags(store, roster, *previous, ranges);
    failed = !flags;
    return flags;
}

// Whether a school's entry passes a view's filters of a round.
bool inView(const RoundEntry& e, StatusFilter status, const std::optional<FlagChange>& change,
            std::size_t flag) {
    if (!statusMatches(status, e.status)) return false;
    return !change || changeMatches(e, *change, flag < flagNames.size() ? flagNames[flag] : "");
}

// The school view of a round by the roster.
HttpResponse rosterSchools(Store& store, const RoundChoice& choice, const RosterQuery& q,
                           const Roster& roster, const CarrierRanges& ranges, bool json,
                           int offset) {
    bool failed = false;
    const auto before = previousFlags(store, choice, &roster, ranges, failed);
    auto r = failed ? std::nullopt
                    : rosterRound(store, roster, *choice.round(), before ? &*before : nullptr, ranges);
    if (!r) return refusal(503, readUnavailable);
    std::vector<RosterRow> rows;
    const long long first = (q.page - 1) * schoolsPerPage;
    long long total = 0;
    const RosterMatcher matches(r->tally, q.filter);
    for (std::size_t i = 0; i < roster.schools.size(); ++i) {
        if (!inView(r->entries[i], q.status, q.change, q.flag) ||
            !matches(i, r->diagnoses[i].flags))
            continue;
        if (total++ >= first && static_cast<long long>(rows.size()) < schoolsPerPage)
            rows.push_back({i, std::move(r->diagnoses[i])});
    }
    const RoundPage shown = roundPage(choice, &r->entries);
    return json ? jsonAnswer(rosterSchoolsJson(q, r->tally, rows, total, offset, shown))
                : page(200, rosterSchoolsPage(q, r->tally, rows, total, offset, shown));
}

// The school view of a round by the names typed, without a roster.
HttpResponse namedSchools(Store& store, const RoundChoice& choice, const SchoolQuery& q,
                          StatusFilter status, const std::optional<FlagChange>& change,
                          const CarrierRanges& ranges, bool json, int offset) {
    bool failed = false;
    const auto before = previousFlags(store, choice, nullptr, ranges, failed);
    auto r = failed ? std::nullopt
                    : namedRound(store, *choice.round(), before ? &*before : nullptr, ranges);
    if (!r) return refusal(503, readUnavailable);
    std::string body = json ? "{\"schools\":[" : schoolsPageStart(q);
    const long long first = (q.page - 1) * schoolsPerPage;
    long long total = 0, shown = 0;
    const auto n = static_cast<long long>(r->schools.size());
    for (long long k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(q.oldestFirst ? n - 1 - k : k);
        const SchoolRow& row = r->schools[i];
        const RoundEntry& e = r->entries[i];
        const auto& flags = e.flags;
        if (!inView(e, status, change, q.flag) ||
            (!change && q.flag < flagNames.size() &&
             std::find(flags.begin(), flags.end(), flagNames[q.flag]) == flags.end()) ||
            row.latest.report.fields[ReportField::school].find(q.school) == std::string::npos)
            continue;
        if (total++ < first || shown == schoolsPerPage) continue;
        if (!json) {
            body += schoolsPageRow(row, r->diagnoses[i], offset);
        } else {
            std::string school = schoolJson(row, r->diagnoses[i], offset);
            school.pop_back();  // its closing brace, after the round's members
            body += (shown > 0 ? "," : "") + school + "," + roundMembers(e) + "}";
        }
        ++shown;
    }
    if (!json) return page(200, body + schoolsPageEnd(q, total));
    return jsonAnswer(body + "],\"page\":" + std::to_string(q.page) + ",\"per_page\":" +
                      std::to_string(schoolsPerPage) + ",\"total\":" + std::to_string(total) +
                      "}");
}

// The overview of a round.
HttpResponse overview(Store& store, const RoundChoice& choice, const SchoolFilter& school,
                      const Roster* roster, const CarrierRanges& ranges, int offset) {
    const Round& round = *choice.round();
    const Round* previous = choice.previous();
    Overview o;
    o.school = school;
    o.utcOffset = offset;
    o.round = round.name;
    o.roundLink = choice.link();
    o.roundSelector = roundPage(choice).selector("/dashboard");
    // The round before the previous one, for the previous one's changes; the previous one's
    // flags, for this one's.
    const std::size_t index = *choice.index;
    std::optional<RoundFlags> parent, beforeFlags;
    if (index > 1 && !(parent = roundFlags(store, roster, (*choice.rounds)[index - 2], ranges)))
        return refusal(503, readUnavailable);
    std::optional<std::vector<RoundEntry>> before;
    if (previous) {
        beforeFlags.emplace();
        before = entriesIn(store, roster, *previous, parent ? &*parent : nullptr, ranges,
                           &*beforeFlags);
        if (!before) return refusal(503, readUnavailable);
    }
    const RoundFlags* flags = beforeFlags ? &*beforeFlags : nullptr;
    std::vector<RoundEntry> entries;
    if (roster) {
        auto r = rosterRound(store, *roster, round, flags, ranges);
        if (!r) return refusal(503, readUnavailable);
        for (const RosterEntry& e : r->tally.schools) o.total += e.reports;
        for (const UnmatchedName& n : r->tally.unmatched) o.total += n.reports;
        entries = std::move(r->entries);
    } else {
        auto r = namedRound(store, round, flags, ranges);
        if (!r) return refusal(503, readUnavailable);
        for (const SchoolRow& row : r->schools) o.total += row.reports;
        entries = std::move(r->entries);
    }
    const RoundCounts now = countRound(roster, entries);
    const std::optional<RoundCounts> then =
        before ? std::optional(countRound(roster, *before)) : std::nullopt;
    o.roundSection = roundOverview(roundPage(choice), now, then ? &*then : nullptr, roster);
    o.perCarrier = chartedCarriers(reportsPerCarrier(store), ranges);
    // The round's days of the latest that have reports.
    const std::string last = choice.index && *choice.index + 1 < choice.rounds->size()
                                 ? (*choice.rounds)[*choice.index + 1].firstDay
                                 : "";
    for (Count& day : reportsPerDay(store, offset))
        if (day.key >= round.firstDay && (last.empty() || day.key < last))
            o.perDay.push_back(std::move(day));
    SchoolFilter inRound = school;
    inRound.from = round.start;
    inRound.before = round.end.value_or("");
    if (!eachReport(store, inRound, [&](const ReportRow& row) {
            o.latest.push_back(row);
            return o.latest.size() < 50;
        }))
        return refusal(503, readUnavailable);
    return page(200, overviewPage(o));
}

}  // namespace

std::optional<Action> roundRead(const HttpRequest& request, const RoundChoice& choice,
                                std::shared_ptr<const Roster> roster,
                                std::shared_ptr<const CarrierRanges> ranges, int offset) {
    if (request.path == "/dashboard/api/rounds") {
        return readThen([choice, roster, ranges](Store& store) {
            const std::vector<Round>& rounds = *choice.rounds;
            // Round after round, each read once: its flags are the next one's before.
            std::vector<RoundCounts> counts;
            RoundFlags before, after;
            for (std::size_t i = 0; i < rounds.size(); ++i) {
                const auto entries = entriesIn(store, roster.get(), rounds[i],
                                               i > 0 ? &before : nullptr, *ranges, &after);
                if (!entries) return refusal(503, readUnavailable);
                counts.push_back(countRound(roster.get(), *entries));
                before = std::move(after);
            }
            return jsonAnswer(roundsJson(rounds, counts,
                                         currentRound(rounds, std::chrono::system_clock::now()),
                                         roster != nullptr));
        });
    }
    if (!choice.round()) return std::nullopt;
    const bool json = request.path == "/dashboard/api/schools";
    if (request.path == "/dashboard") {
        SchoolFilter school;
        school.text = formValue(request.query, "school");
        school.exact = formValue(request.query, "exact") == "1";
        return readThen([=](Store& store) {
            return overview(store, choice, school, roster.get(), *ranges, offset);
        });
    }
    if (json || request.path == "/dashboard/schools") {
        if (roster) {
            const auto q = rosterQuery(request.query, true);
            if (!q) return answerNow(refusal(400, badRequest));
            return readThen([=, q = *q](Store& store) {
                return rosterSchools(store, choice, q, *roster, *ranges, json, offset);
            });
        }
        auto q = schoolQuery(request.query);
        const auto status = statusFilter(formValue(request.query, "status"), true);
        std::optional<FlagChange> change;
        if (!q || !status || !changeFilter(formValue(request.query, "change"), change))
            return answerNow(refusal(400, badRequest));
        q->kept = {{"round", choice.round()->name}};
        for (const char* name : {"status", "change"})
            if (const std::string value = formValue(request.query, name); !value.empty())
                q->kept.emplace_back(name, value);
        return readThen([=, q = *q, status = *status](Store& store) {
            return namedSchools(store, choice, q, status, change, *ranges, json, offset);
        });
    }
    if (request.path == "/dashboard/missing.csv" && roster) {
        return readThen([=](Store& store) {
            const auto r = rosterRound(store, *roster, *choice.round(), nullptr, *ranges);
            if (!r) return refusal(503, readUnavailable);
            return csvAttachment(missingCsv(r->tally), "netcheck-missing.csv");
        });
    }
    return std::nullopt;
}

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
    const auto current = currentRound(*rounds, std::chrono::system_clock::now());
    logError(std::to_string(rounds->size()) + " rounds from " + settings.roundsFile +
             (current ? ", the current one " + (*rounds)[*current].name : std::string()));
    return rounds;
}

}  // namespace netcheck::collector
