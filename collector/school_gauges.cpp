// The gauges of schools.
#include "school_gauges.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include "logs/metrics.h"
#include "roster_routes.h"
#include "round_routes.h"
#include "routes.h"
#include "rules/district_time.h"
#include "rules/flags.h"

namespace netcheck::collector {
namespace {

// Schools per 片区 and flag, in the roster's order of 片区 and the order of flagNames.
using FlagCounts = std::map<std::string, std::array<long long, flagNames.size()>>;

// Writes the HELP and TYPE lines that open a family, and the family's samples must follow them
// directly. The help text goes in unescaped, so it must hold no line feed and no backslash.
void gaugeFamily(std::string& out, std::string_view name, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name);
    out.append(" gauge\n");
}

// Writes one sample for each pair of area and flag, with 0 where `counts` has no entry, so the set
// of series depends on `areas` alone and a flag nobody carries still shows. An area found only in
// `counts` is not written.
void flagGauges(std::string& out, std::string_view name, const std::vector<std::string>& areas,
                const FlagCounts& counts) {
    for (const std::string& area : areas) {
        const auto found = counts.find(area);
        for (std::size_t f = 0; f < flagNames.size(); ++f)
            out.append(name)
                .append("{area=\"")
                .append(labelValue(area))
                .append("\",flag=\"")
                .append(labelValue(flagNames[f]))
                .append("\"} ")
                .append(std::to_string(found == counts.end() ? 0 : found->second[f]))
                .append("\n");
    }
}

// The key a school is counted under. It has to be spelled as in the list given to flagGauges, or
// the school's counts would not be shown.
std::string areaOf(const RosterSchool& school) {
    return std::string(school.area.empty() ? noArea : school.area);
}

// Seconds since 1970 of a stored time ("YYYY-MM-DDTHH:MM:SS.mmmZ").
long long unixSeconds(std::string_view stored) {
    // Reads the digits of one field and stops at the first other character; a field without digits
    // gives 0.
    const auto part = [&](std::size_t at, std::size_t length) {
        int n = 0;
        std::from_chars(stored.data() + at, stored.data() + at + length, n);
        return n;
    };
    // 19 characters reach to the end of the seconds. Shorter text, an empty one included, gives 0,
    // and the milliseconds are ignored.
    if (stored.size() < 19) return 0;
    using namespace std::chrono;
    // The calendar date becomes days since 1970, to which the time of day is added:
    // "1970-01-02T00:01:05.000Z" is 86400 + 60 + 5 = 86465.
    const sys_days day = year(part(0, 4)) / static_cast<unsigned>(part(5, 2)) /
                         static_cast<unsigned>(part(8, 2));
    return (day.time_since_epoch() + hours(part(11, 2)) + minutes(part(14, 2)) +
            seconds(part(17, 2)))
        .count();
}

// The flags the first of `newest` carries and the second, when there is one, does not.
std::vector<std::string_view> raisedBy(const std::vector<ReportRow>& newest,
                                       const CarrierRanges& ranges) {
    // Expects the newest report first and at least one report. With flags A and B now and B
    // before, only A is left. The views are kept between makings, so they must refer to text that
    // outlives the reports.
    std::vector<std::string_view> raised = diagnose(newest[0].report.fields, ranges).flags;
    if (newest.size() > 1) {
        const auto before = diagnose(newest[1].report.fields, ranges).flags;
        std::erase_if(raised, [&](std::string_view f) {
            return std::find(before.begin(), before.end(), f) != before.end();
        });
    }
    return raised;
}

// The flags a school's newest report raised that the one before it did not: its two newest
// reports under all its names, in one read.
std::optional<std::vector<std::string_view>> raisedFlags(Store& store,
                                                         const std::vector<std::string>& names,
                                                         const CarrierRanges& ranges) {
    // A failed read gives none, which differs from the empty list given below for a school without
    // reports.
    auto newest = latestReportsOf(store, names, {}, 2);
    if (!newest) return std::nullopt;
    // raisedBy goes by position, so the newest must come first; of two reports received at the
    // same time, the one with the higher id counts as newer.
    std::sort(newest->begin(), newest->end(), [](const ReportRow& a, const ReportRow& b) {
        return std::tie(a.receivedAt, a.id) > std::tie(b.receivedAt, b.id);
    });
    if (newest->empty()) return std::vector<std::string_view>{};
    return raisedBy(*newest, ranges);
}


}  // namespace

// Works byte by byte, which is right for UTF-8 as well, since no byte of a multibyte character
// equals one of the three escaped. The text a"b becomes a\"b.
std::string labelValue(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // A backslash and the letter n, two characters, so that the sample stays on one line.
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> schoolGauges(Store& store, const GaugeSources& sources,
                                        RoundCache& cache, RaisedFlagsKept& raisedKept,
                                        std::chrono::system_clock::time_point now) {
    std::string out;
    if (!sources.roster) return out;
    const Roster& roster = *sources.roster;
    // The ranges are used without a check, so they must be set whenever a roster is.
    const CarrierRanges& ranges = *sources.ranges;
    // What all of time comes to is kept as reports arrive; the names changed since the last
    // gauges are taken in.
    const RoundChoice allTime{sources.rounds, std::nullopt};
    // What is wanted of it is copied, and it is let go before any other read: the views wait
    // on it meanwhile.
    std::unique_lock<std::mutex> guard;
    // `guard` comes back holding the lock that `kept` is read under, so nothing may use `kept`
    // after the unlock below. An early return releases it too.
    const auto kept = allTimeKept(store, allTime, sources.roster, sources.ranges, cache, guard);
    if (!kept) return std::nullopt;
    const long long unmatched = kept->unmatched();
    const RoundCounts ofAllTime = kept->counts();
    const std::string hourAgo = storedTime(now - std::chrono::hours(1));
    // By index in the roster: the id of the school's latest report, and its names, which stay
    // empty unless its flags have to be read.
    std::map<std::size_t, std::pair<long long, std::vector<std::string>>> lately;
    for (const auto& [i, latest] : kept->latestSince(hourAgo))
        lately.emplace(i, std::pair{latest, std::vector<std::string>{}});
    // The kept flags go by roster index and were diagnosed with the old ranges, so a change of
    // either makes them useless. Comparing pointers is enough: the kept shared_ptr holds the old
    // object alive, so a new one cannot have its address.
    if (raisedKept.roster != sources.roster || raisedKept.ranges != sources.ranges)
        raisedKept = {sources.roster, sources.ranges, {}};
    // The same test as in the loop that reads the flags further down. The two must agree, or a
    // school would be read there with no names.
    for (auto& [i, school] : lately)  // the names of those whose flags are to be read
        if (const auto it = raisedKept.bySchool.find(i);
            it == raisedKept.bySchool.end() || it->second.first != school.first)
            school.second = kept->namesOf(i);
    guard.unlock();

    const std::vector<std::string> areas = rosterAreas(roster);

    gaugeFamily(out, "netcheck_collector_roster_schools", "Schools on the roster.");
    out += "netcheck_collector_roster_schools " + std::to_string(roster.schools.size()) + "\n";
    gaugeFamily(out, "netcheck_collector_unmatched_names",
                "School names typed in reports that match no school on the roster.");
    out += "netcheck_collector_unmatched_names " + std::to_string(unmatched) + "\n";

    // By the current round when there is one; otherwise by each school's latest report.
    FlagCounts flagged;
    // Without rounds, or between them, there is no current round: the round families are then left
    // out and the flags are counted over all time.
    const auto current =
        sources.rounds ? currentRound(*sources.rounds, now) : std::optional<std::size_t>();
    if (current) {
        const Round& round = (*sources.rounds)[*current];
        const auto facts = roundCounts(store, RoundChoice{sources.rounds, current}, *current,
                                       sources.roster, sources.ranges, cache);
        if (!facts) return std::nullopt;
        const std::string name = labelValue(round.name);
        // The value is a constant 1; what the gauge tells is in its labels.
        gaugeFamily(out, "netcheck_collector_round_info",
                    "The current round: its name, first day and last day on time.");
        out += "netcheck_collector_round_info{round=\"" + name + "\",start=\"" +
               labelValue(round.firstDay) + "\",deadline=\"" + labelValue(round.lastDay) +
               "\"} 1\n";
        gaugeFamily(out, "netcheck_collector_round_deadline_seconds",
                    "When reports of the current round stop being on time, as a Unix time.");
        out += "netcheck_collector_round_deadline_seconds{round=\"" + name + "\"} " +
               std::to_string(unixSeconds(round.deadlineEnd)) + "\n";
        gaugeFamily(out, "netcheck_collector_round_schools",
                    "Roster schools by 片区 and by status in the current round.");
        for (const AreaRound& a : facts->counts.areas) {
            // The first pair is written out to fix the type, and the braces after it follow. An
            // area with 3 on time, 1 late and 2 missing gives three samples.
            for (const auto& [status, n] : {std::pair{"on_time", a.onTime}, {"late", a.late},
                                            {"missing", a.missing}})
                out += "netcheck_collector_round_schools{area=\"" + labelValue(a.area) +
                       "\",status=\"" + status + "\"} " + std::to_string(n) + "\n";
            for (std::size_t f = 0; f < flagNames.size(); ++f)
                flagged[a.area][f] = a.flags[f].raised;
        }
    } else {
        for (const AreaRound& a : ofAllTime.areas)
            for (std::size_t f = 0; f < flagNames.size(); ++f)
                flagged[a.area][f] = a.flags[f].raised;
    }
    gaugeFamily(out, "netcheck_collector_flagged_schools",
                current ? "Roster schools whose latest report in the current round carries the flag."
                        : "Roster schools whose latest report carries the flag.");
    flagGauges(out, "netcheck_collector_flagged_schools", areas, flagged);

    FlagCounts raised;
    std::map<std::size_t, std::pair<long long, std::vector<std::string_view>>> recent;
    for (const auto& [i, school] : lately) {
        const long long latest = school.first;
        auto found = raisedKept.bySchool.find(i);
        // Only a school whose latest report id differs from the kept one is read from the store.
        // If a read fails, the flags already stored in this loop stay in `raisedKept`, so the next
        // making need not read them again.
        if (found == raisedKept.bySchool.end() || found->second.first != latest) {
            auto flags = raisedFlags(store, school.second, ranges);
            if (!flags) return std::nullopt;
            found = raisedKept.bySchool.insert_or_assign(i, std::pair{latest, std::move(*flags)})
                        .first;
        }
        auto& counts = raised[areaOf(roster.schools[i])];
        // One school adds at most one to a flag as long as its list names the flag once.
        for (const std::string_view flag : found->second.second) ++counts[flagIndex(flag)];
        recent.insert(*found);
    }
    raisedKept.bySchool = std::move(recent);  // the schools that have not reported lately, forgotten
    gaugeFamily(out, "netcheck_collector_newly_flagged_schools",
                "Roster schools whose newest report, received in the last hour, raised the flag "
                "(their report before it did not carry it).");
    flagGauges(out, "netcheck_collector_newly_flagged_schools", areas, raised);
    // A making that failed leaves the last gauges as they were: this says how old they are.
    gaugeFamily(out, "netcheck_collector_school_gauges_made_seconds",
                "When the gauges of schools were last made, as a Unix time.");
    out += "netcheck_collector_school_gauges_made_seconds " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
                              .count()) +
           "\n";
    return out;
}

// Shared by the maker, its thread and the queued read. `lock` guards the two booleans; `raised` is
// guarded by `inFlight` instead, which lets one read at a time use it.
struct SchoolGaugeMaker::State {
    RaisedFlagsKept raised;  // used by the one read running
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool inFlight = false;
};

// The first making is queued at once, the next ones after each wait. The pool must outlive the
// thread, and the endpoints also a read still queued when the maker is gone.
SchoolGaugeMaker::SchoolGaugeMaker(StorePool& pool, Endpoints& endpoints,
                                   std::chrono::milliseconds every)
    : state_(std::make_shared<State>()) {
    thread_ = std::thread([&pool, &endpoints, every, state = state_] {
        std::unique_lock<std::mutex> guard(state->lock);
        do {
            // In a do-while, `continue` goes to the condition, so this still waits `every` before
            // looking again.
            if (state->inFlight) continue;
            // Set before the read is queued, since a quick read could otherwise clear it first and
            // leave it set for good.
            state->inFlight = true;
            guard.unlock();
            const bool queued = pool.read([&endpoints, state](Store& store) {
                // Loaded once for each read, so one making uses the same settings throughout and
                // keeps them alive.
                const GaugeSources sources{endpoints.roster.load(), endpoints.rounds.load(),
                                           endpoints.carrierRanges.load()};
                // A read that failed leaves the last gauges as they were.
                if (auto text = schoolGauges(store, sources, endpoints.closedRounds, state->raised,
                                             std::chrono::system_clock::now()))
                    metrics().setSchoolGauges(std::move(*text));
                // Cleared last, when `raised` is no longer in use; earlier, a second read could
                // start beside this one.
                const std::lock_guard<std::mutex> done(state->lock);
                state->inFlight = false;
            });
            guard.lock();
            // A read that was not queued will never clear the mark, and no gauges would be made
            // again.
            if (!queued) state->inFlight = false;
        } while (!state->wake.wait_for(guard, every, [&] { return state->stopping; }));
    });
}

SchoolGaugeMaker::~SchoolGaugeMaker() {
    {
        // Set under the lock, so that the thread cannot check it, find it false and then miss the
        // wake.
        const std::lock_guard<std::mutex> guard(state_->lock);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // Waits for the thread only; a read still queued keeps the state through its own pointer.
    thread_.join();
}

}  // namespace netcheck::collector
