// The dashboard's views: the overview, one report, the export of every report, and the school
// view, each read on a store reader.
#include "dashboard_routes.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "answers.h"
#include "audit_routes.h"
#include "dashboard/pages.h"
#include "roster_routes.h"
#include "round_routes.h"
#include "rules/flags.h"
#include "school_routes.h"

namespace netcheck::collector {
namespace {

// An export by a part of the names typed reads those names' reports by their ids when they are
// this many or fewer; past that, it passes over every report, as a few more reads beside a
// stream of so many rows cost little, and no list of ids is held for them.
constexpr long long namedExportReports = 100000;

// An answer's body as it is made, sent in pieces of about 64 KiB; `open` turns false once the
// client is gone.
struct Pieces {
    const WritePiece& write;
    std::string piece;
    bool open = true;

    explicit Pieces(const WritePiece& w) : write(w) {}

    void add(std::string_view text) {
        piece += text;
        if (open && piece.size() >= 64 * 1024) open = write(std::exchange(piece, {}));
    }
};

// An answer that a store reader makes and sends as it reads: `make` adds the body and says
// whether the database gave everything; if not, the answer ends without its last chunk, so the
// client cannot take it for complete.
Action streamed(Headers headers, std::function<bool(Store&, Pieces&)> make, bool longRead = false) {
    Streamed s;
    s.headers = std::move(headers);
    s.longRead = longRead;
    s.produce = [make = std::move(make)](Store& store, const WritePiece& write) {
        Pieces out(write);
        const bool whole = make(store, out);
        if (out.open && !out.piece.empty()) out.open = write(std::move(out.piece));
        return out.open && whole;
    };
    Action a;
    a.stream = std::move(s);
    return a;
}

// The schools that pass the query's filters, as the school view's rows or as JSON.
// With `none` (status=missing: a name typed is one that reported), no school at all.
Action schools(const SchoolQuery& q, bool json, int offset,
               std::shared_ptr<const CarrierRanges> ranges, bool none, const RoundChoice& choice,
               RoundCache& cache) {
    Headers headers = json ? Headers{{"Content-Type", "application/json"},
                                     {"X-Content-Type-Options", "nosniff"},
                                     {"Cache-Control", "no-store"}}
                           : pageHeaders();
    // One page of schools: the page's names, and how many there are, come from what is kept of
    // all time in the school view's order (each latest report diagnosed as it came in), and only
    // the page's schools are read.
    return streamed(std::move(headers), [=, &cache](Store& store, Pieces& out) {
        out.add(json ? "{\"schools\":[" : schoolsPageStart(q));
        const bool byFlag = q.flag < flagNames.size();
        const long long first = (q.page - 1) * schoolsPerPage;
        long long shown = 0;
        const auto visit = [&](const SchoolRow& row) {
            const Diagnosis d = diagnose(row.latest.report.fields, *ranges);
            if (json && shown > 0) out.add(",");
            out.add(json ? schoolJson(row, d, offset) : schoolsPageRow(row, d, offset));
            ++shown;
            return out.open;
        };
        long long total = 0;
        bool whole = true;
        if (!none) {
            // The page's names in order from what is kept (with a flag, those that carry it),
            // then each one's row as it is now: a report since may have mended the flag, and
            // shows so.
            std::unique_lock<std::mutex> guard;
            const auto kept = allTimeKept(store, choice, nullptr, ranges, cache, guard);
            if (!kept) return false;
            std::size_t all = 0;
            const std::vector<std::string> names = kept->namesWith(
                byFlag ? flagNames[q.flag] : "", q.school, q.oldestFirst,
                static_cast<std::size_t>(first), static_cast<std::size_t>(schoolsPerPage), &all);
            guard.unlock();
            total = static_cast<long long>(all);
            for (auto name = names.begin(); whole && out.open && name != names.end(); ++name) {
                SchoolFilter exact;
                exact.text = *name;
                exact.exact = true;
                whole = eachSchool(store, exact, false, visit);
            }
        }
        if (whole)
            out.add(json ? "],\"page\":" + std::to_string(q.page) +
                               ",\"per_page\":" + std::to_string(schoolsPerPage) +
                               ",\"total\":" + std::to_string(total) + "}"
                         : schoolsPageEnd(q, total));
        return whole;
    });
}

// The reports of a round, or all of them.
SchoolFilter inRound(SchoolFilter school, const RoundChoice& choice) {
    if (const Round* round = choice.round()) {
        school.from = round->start;
        school.before = round->end.value_or("");
    }
    return school;
}

// The names typed whose reports an export keeps when it filters by the schools (flag=, area=,
// status=, change=): those of the schools the school view lists with the same filters, in the
// round chosen or of all time; none when it does not filter so, or (`failed`) when the
// database failed.
std::optional<std::unordered_set<std::string>> listedNames(
    Store& store, const std::string& query, const RoundChoice& choice,
    const std::shared_ptr<const Roster>& roster, const std::shared_ptr<const CarrierRanges>& ranges,
    RoundCache& cache, bool& failed) {
    failed = false;
    constexpr std::string_view bySchool[] = {"flag", "area", "status", "change"};
    if (std::all_of(std::begin(bySchool), std::end(bySchool),
                    [&](std::string_view name) { return formValue(query, name).empty(); }))
        return std::nullopt;
    const bool inRound = choice.round() != nullptr;
    std::unordered_set<std::string> names;
    if (roster) {
        auto q = rosterQuery(query, inRound);
        failed = !q;
        if (failed) return std::nullopt;
        q->filter.text.clear();  // the export's school= is a text of the names typed, as ever
        const auto listing = rosterListing(store, choice, *q, roster, ranges, cache);
        failed = !listing;
        if (failed) return std::nullopt;
        for (const RosterEntry& e : listing->entries)
            for (const std::string& name : e.reportedAs) names.insert(name);
        return names;
    }
    const auto status = statusFilter(formValue(query, "status"), inRound);
    std::optional<FlagChange> change;
    const std::string flagText = formValue(query, "flag");
    const std::size_t flag = flagText.empty() ? flagNames.size() : flagIndex(flagText);
    if (!status || !changeFilter(formValue(query, "change"), change)) {
        failed = true;
        return std::nullopt;
    }
    if (inRound) {
        auto listed = namedListing(store, choice, *status, change, flag, ranges, cache);
        failed = !listed;
        if (listed) names.insert(listed->begin(), listed->end());
        return names;
    }
    if (*status == StatusFilter::missing) return names;  // every name typed has reported
    if (flag == flagNames.size()) return std::nullopt;   // and so every name is listed
    std::unique_lock<std::mutex> guard;
    const auto kept = allTimeKept(store, choice, nullptr, ranges, cache, guard);
    failed = !kept;
    if (failed) return std::nullopt;
    for (std::string& name : kept->namesWith(flagNames[flag], "", false))
        names.insert(std::move(name));
    return names;
}

}  // namespace

// What a signed-in request to the dashboard reads.
Action dashboardRead(const HttpRequest& request, Endpoints& endpoints,
                     std::shared_ptr<const Account> viewer) {
    const Settings& settings = endpoints.settings;
    const auto route =
        std::find_if(dashboardRoutes.begin(), dashboardRoutes.end(),
                     [&](const DashboardRoute& r) { return r.path == request.path; });
    if (route == dashboardRoutes.end()) return answerNow(refusal(404, notFound));
    if (request.method != "GET") return answerNow(refusal(405, wrongMethod));

    const int offset = settings.utcOffset;
    const std::shared_ptr<const CarrierRanges> ranges = endpoints.carrierRanges.load();
    SchoolFilter school;
    school.text = formValue(request.query, "school");
    school.exact = formValue(request.query, "exact") == "1";
    // A 片区 head reads by the schools of her 片区 alone (none without a roster): no other
    // school, report or name of theirs, and no name that is nobody's.
    const bool scoped = viewer->role != Role::admin;
    const std::shared_ptr<const Roster> roster =
        scoped ? endpoints.scopedRosters.of(endpoints.roster.load(), viewer->areas)
               : endpoints.roster.load();
    if (scoped) {
        if (route->adminOnly) return answerNow(refusal(404, notFound));
        if (request.path == "/dashboard/school" || request.path == "/dashboard/export.csv") {
            const std::string id = formValue(request.query, "id"),
                              name = formValue(request.query, "name");
            const bool hers = !id.empty()
                                  ? std::any_of(roster->schools.begin(), roster->schools.end(),
                                                [&](const RosterSchool& s) { return s.id == id; })
                                  : name.empty() || matchSchool(*roster, name).has_value();
            if (!hers) return answerNow(refusal(404, notFound));
        }
    }
    // Every filter given is one the view takes, with one of its values: a value it does not
    // know is refused, never read as no filter. Names are UTF-8 on every database; a filter
    // that is not could match nothing, or on PostgreSQL fail the query half-way.
    const auto now = std::chrono::system_clock::now();
    const auto rounds = endpoints.rounds.load();
    const auto choice = roundChoice(request.query, rounds, now);
    const FilterContext context{roster.get(), rounds.get(), choice && choice->round()};
    if (const auto refused = filterRefusal(request.query, route->filters, context))
        return answerNow(refusal(400, *refused));
    if (!choice) return answerNow(refusal(400, badRequest));  // refused above, as round= is
    if (auto action = auditRead(request, viewer, offset)) return std::move(*action);
    if (choice->rounds)
        if (auto action =
                roundRead(request, *choice, roster, ranges, offset, endpoints.closedRounds))
            return std::move(*action);
    if (roster)
        if (auto action =
                rosterRead(request, roster, ranges, offset, *choice, endpoints.closedRounds))
            return std::move(*action);
    if (request.path == "/dashboard") {
        return readThen([school, offset, ranges, roster, choice = *choice,
                         &cache = endpoints.closedRounds](Store& store) {
            Overview o;
            o.school = school;
            o.roundLink = choice.link();
            o.roundSelector = roundPage(choice).selector("/dashboard");
            o.utcOffset = offset;
            // The flags, exit carriers and completion of all time are kept as reports arrive: a
            // school counts once, by its latest report (with a roster, under any of its names).
            const auto kept = allTimeCounts(store, choice, roster, ranges, cache);
            if (!kept) return refusal(503, readUnavailable);
            for (std::size_t f = 0; f < flagNames.size(); ++f)
                o.perFlag.push_back({std::string(flagNames[f]), kept->counts.flags[f].raised});
            o.perExit = exitCarrierCounts(kept->counts.exitCarriers);
            if (roster) o.roster = completionOf(kept->counts, kept->unmatched, *roster);
            if (roster && roster->scoped) {
                auto mine = scopedFigures(store, kept->named, school, offset, 50);
                if (!mine) return refusal(503, readUnavailable);
                o.total = kept->received;
                o.perCarrier = chartedCarriers(mine->perCarrier, *ranges);
                o.perDay = std::move(mine->perDay);
                o.latest = std::move(mine->latest);
                return page(200, overviewPage(o));
            }
            o.total = countReports(store);
            o.perCarrier = chartedCarriers(reportsPerCarrier(store), *ranges);
            o.perDay = reportsPerDay(store, offset);
            o.latest = latestReports(store, school, 50);
            return page(200, overviewPage(o));
        });
    }
    if (request.path == "/dashboard/report") {
        const auto id = storedId(formValue(request.query, "id"));
        if (!id) return answerNow(refusal(404, notFound));
        return readThen([id = *id, offset, roster, ranges](Store& store) {
            const auto row = findReport(store, id);
            // A 片区 head's reports are those under the names of her schools.
            if (row && roster && roster->scoped &&
                !matchSchool(*roster, row->report.fields[ReportField::school]))
                return refusal(404, notFound);
            return row ? page(200, reportPage(*row, diagnose(row->report.fields, *ranges), offset))
                       : refusal(404, notFound);
        });
    }
    if (request.path == "/dashboard/export.csv") {
        return streamed(
            {{"Content-Type", "text/csv; charset=utf-8"},
             {"Content-Disposition", "attachment; filename=\"netcheck-reports.csv\""},
             {"Cache-Control", "no-store"}},
            [school = inRound(school, *choice), ranges, roster, query = request.query,
             choice = *choice, &cache = endpoints.closedRounds](Store& store, Pieces& out) {
                bool failed = false;
                const auto listed =
                    listedNames(store, query, choice, roster, ranges, cache, failed);
                if (failed) return false;
                out.add(csvHeader());
                const auto add = [&](const ReportRow& row) {
                    const std::string& name = row.report.fields[ReportField::school];
                    if (roster && roster->scoped && !matchSchool(*roster, name))
                        return out.open;  // another's
                    if (listed && !listed->contains(name)) return out.open;
                    out.add(csvLine(row, diagnose(row.report.fields, *ranges)));
                    return out.open;
                };
                // One school's, by its roster id or its name: the reports of each name typed.
                if (!formValue(query, "id").empty() || !formValue(query, "name").empty()) {
                    bool failed = false;
                    const auto named =
                        namedSchool(store, query, roster, choice, ranges, cache, failed);
                    for (const std::string& name :
                         named ? named->names : std::vector<std::string>{}) {
                        SchoolFilter exact = school;
                        exact.text = name;
                        exact.exact = true;
                        if (!eachReport(store, exact, add)) return false;
                    }
                    return !failed;
                }
                // A part of the names typed: the names that hold it are kept, so only their
                // reports are read, unless they are so many that a pass over every report
                // reads little more.
                if (!school.text.empty() && !school.exact) {
                    std::unique_lock<std::mutex> guard;
                    const auto kept = allTimeKept(store, choice, roster, ranges, cache, guard);
                    if (!kept) return false;
                    long long reports = 0;
                    const std::vector<std::string> names = kept->namesHolding(school.text, reports);
                    guard.unlock();
                    if (reports <= namedExportReports)
                        return eachReportOf(store, names, school, add);
                }
                return eachReport(store, school, add);
            },
            true);
    }
    if (auto action = schoolRead(request, roster, *choice, ranges, offset, endpoints.closedRounds))
        return std::move(*action);
    if (request.path == "/dashboard/schools" || request.path == "/dashboard/api/schools") {
        auto query = schoolQuery(request.query);
        if (!query) return answerNow(refusal(400, badRequest));
        if (choice->rounds) query->kept = {{"round", "all"}};
        const std::string status = formValue(request.query, "status");
        if (!status.empty()) query->kept.emplace_back("status", status);
        return schools(*query, request.path == "/dashboard/api/schools", offset, ranges,
                       status == "missing", *choice, endpoints.closedRounds);
    }
    return answerNow(refusal(404, notFound));
}

}  // namespace netcheck::collector
