/*
 * Answers the dashboard's requests that depend on the roster. A query is parsed first, and a bad
 * one is refused with 400 before the store is read; the rest of the work goes into a lambda handed
 * to readThen, which answers 503 when a read fails. The lambdas copy the shared pointers to the
 * roster and the carrier ranges, so these stay alive until the answer is made, but refer to the
 * round cache, which must outlive them. ScopedRosters keeps the rosters narrowed to some areas,
 * under a lock of its own.
 */
#include "roster_routes.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "answers.h"
#include "dashboard/roster_pages.h"
#include "round_routes.h"
#include "rules/flags.h"
#include "text/utf8.h"

namespace netcheck::collector {
std::optional<RosterQuery> rosterQuery(const std::string& query, bool inRound) {
    const auto schools = schoolQuery(query);
    if (!schools) return std::nullopt;
    RosterQuery q;
    q.filter.text = schools->school;
    q.flag = schools->flag;
    // An index equal to the size of flagNames means no particular flag; the check keeps it from
    // being used to index the array.
    if (q.flag < flagNames.size()) q.filter.flag = flagNames[q.flag];
    q.page = schools->page;
    // An order that is given but is not "oldest" counts as newest and is not refused.
    if (const std::string order = formValue(query, "order"); !order.empty())
        q.order = order == "oldest" ? RosterOrder::oldest : RosterOrder::newest;
    q.filter.area = formValue(query, "area");
    if (!validUtf8(q.filter.area)) return std::nullopt;
    const auto status = statusFilter(formValue(query, "status"), inRound);
    // A change compares with another round, so asking for one outside a round is refused like an
    // unknown value.
    if (!status || !changeFilter(formValue(query, "change"), q.change) || (q.change && !inRound))
        return std::nullopt;
    q.status = *status;
    // With a change, the flag is the one that changed: fixed means it is no longer raised.
    if (q.change) q.filter.flag = {};
    // Outside a round, reported means reported at any time; in one, the round's entries say.
    if (!inRound && q.status != StatusFilter::any)
        q.filter.reported = q.status == StatusFilter::reported;
    return q;
}

std::optional<ScopedFigures> scopedFigures(Store& store, const std::vector<std::string>& names,
                                           const SchoolFilter& school, int utcOffset, int limit) {
    std::vector<std::string> shown;
    // The names are narrowed here for the latest reports only. The counts per carrier and per day
    // cover all the names, whatever the filter's text.
    for (const std::string& name : names)
        if (school.exact ? name == school.text : name.find(school.text) != std::string::npos)
            shown.push_back(name);
    auto perCarrier = reportsPerCarrierOf(store, names);
    // Each read runs only if the one before it succeeded, so checking the last result covers all
    // three.
    auto perDay = perCarrier ? reportsPerDayOf(store, names, utcOffset) : std::nullopt;
    auto latest = perDay ? latestReportsOf(store, shown, school, limit) : std::nullopt;
    if (!latest) return std::nullopt;
    return ScopedFigures{std::move(*perCarrier), std::move(*perDay), std::move(*latest)};
}

std::optional<Action> rosterRead(const HttpRequest& request, std::shared_ptr<const Roster> roster,
                                 std::shared_ptr<const CarrierRanges> ranges, int offset,
                                 const RoundChoice& choice, RoundCache& cache) {
    const bool inRound = choice.round() != nullptr;
    if (request.path == "/dashboard/schools" || request.path == "/dashboard/api/schools") {
        const auto q = rosterQuery(request.query, inRound);
        if (!q) return answerNow(refusal(400, badRequest));
        const bool json = request.path == "/dashboard/api/schools";
        return readThen([=, &cache, q = *q](Store& store) {
            // Pages count from 1: page 3 skips the schools of two full pages.
            const auto first = static_cast<std::size_t>((q.page - 1) * schoolsPerPage);
            auto listing = rosterListing(store, choice, q, roster, ranges, cache, first,
                                         static_cast<std::size_t>(schoolsPerPage));
            if (!listing || !readLatest(store, *listing)) return refusal(503, readUnavailable);
            // The page's schools, each with its latest report's diagnosis (in the round).
            std::vector<RosterRow> rows;
            // The entries cover this page only, while listed holds all the schools that match.
            // Entry k therefore belongs to listed[from + k], and in a round to roundEntries[k].
            for (std::size_t k = 0; k < listing->entries.size(); ++k) {
                const RosterEntry& e = listing->entries[k];
                // The rows point into the listing, so it must live until the page or the JSON has
                // been rendered. The latest report is read only for a school that has reported;
                // the others get an empty diagnosis.
                rows.push_back({listing->listed[listing->from + k], &e,
                                inRound ? &listing->roundEntries[k] : nullptr,
                                e.reported() ? diagnose(e.latest->latest.report.fields, *ranges)
                                             : Diagnosis{}});
            }
            const auto total = static_cast<long long>(listing->listed.size());
            const RoundPage shown = roundPage(choice);
            return json ? jsonAnswer(rosterSchoolsJson(q, *roster, rows, total, offset, shown))
                        : page(200, rosterSchoolsPage(q, *roster, listing->unmatched, rows, total,
                                                      offset, shown));
        });
    }
    if (request.path == "/dashboard/unmatched" || request.path == "/dashboard/api/unmatched") {
        const auto q = schoolQuery(request.query);  // of its filters, only the page applies
        if (!q) return answerNow(refusal(400, badRequest));
        const bool json = request.path == "/dashboard/api/unmatched";
        return readThen([=, &cache, pageNumber = q->page](Store& store) {
            std::unique_lock<std::mutex> guard;
            const auto kept = allTimeKept(store, choice, roster, ranges, cache, guard);
            if (!kept) return refusal(503, readUnavailable);
            // The names are copied while the guard holds the lock, which is then released, so that
            // sorting, looking for suggestions and rendering do not hold up other users of the
            // cache.
            const std::vector<UnmatchedName> unmatched = kept->unmatchedNames();
            guard.unlock();
            // The names most reported under first: those are the ones worth an alias. Only the
            // pages up to this one are put in order.
            std::vector<const UnmatchedName*> names;
            // Sorting pointers avoids moving the names themselves. They stay valid because the
            // vector they point into is not changed again.
            for (const UnmatchedName& n : unmatched) names.push_back(&n);
            const auto total = static_cast<long long>(names.size());
            // Both bounds are capped at the total. If a page held 20 names and there were 45, page
            // 3 would run from 40 to 45, and page 4 from 45 to 45, which is an empty page and not
            // an error.
            const auto end = static_cast<std::size_t>(std::min(total, pageNumber * namesPerPage));
            const auto first =
                static_cast<std::size_t>(std::min(total, (pageNumber - 1) * namesPerPage));
            std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(end),
                              names.end(), [](const UnmatchedName* a, const UnmatchedName* b) {
                                  // Reports and time have a and b swapped, so more reports and
                                  // then later ones come first; the name is not swapped and breaks
                                  // ties in ascending order. This keeps pages consistent from one
                                  // request to the next.
                                  return std::tie(b->reports, b->latestAt, a->name) <
                                         std::tie(a->reports, a->latestAt, b->name);
                              });
            std::vector<UnmatchedRow> rows;
            // Suggestions are sought only for the names on this page, not for all that match no
            // school.
            for (std::size_t i = first; i < end; ++i)
                rows.push_back({names[i], suggestSchools(*roster, names[i]->name)});
            return json ? jsonAnswer(unmatchedJson(*roster, rows, pageNumber, total, offset))
                        : page(200, unmatchedPage(*roster, rows, pageNumber, total, offset));
        });
    }
    if (request.path == "/dashboard/missing.csv") {
        // The school view's schools with the same filters, by default those missing.
        const std::string query = formValue(request.query, "status").empty()
                                      ? request.query + "&status=missing"
                                      : request.query;
        const auto q = rosterQuery(query, inRound);
        if (!q) return answerNow(refusal(400, badRequest));
        return readThen([=, &cache, q = *q](Store& store) {
            // Asks for no page entries, since the CSV is made from listed alone, which holds every
            // matching school and not just a page.
            const auto listing = rosterListing(store, choice, q, roster, ranges, cache, 0, 0);
            if (!listing) return refusal(503, readUnavailable);
            return csvAttachment(rosterRowsCsv(*roster, listing->listed), "netcheck-missing.csv");
        });
    }
    return std::nullopt;
}

std::shared_ptr<const Roster> ScopedRosters::of(const std::shared_ptr<const Roster>& roster,
                                                const std::vector<std::string>& areas) {
    // Held while a roster is made as well, so simultaneous requests for the same areas make it
    // once and share it.
    const std::lock_guard<std::mutex> guard(lock_);
    // A different roster makes all the narrowed ones stale. Keeping the pointer in from_ also
    // keeps that roster alive, so a new one cannot appear at the same address and pass for it.
    // Rosters already handed out live on with their holders.
    if (roster != from_) {
        made_.clear();
        from_ = roster;
    }
    auto& made = made_[areas];
    // Without a roster, an empty one is narrowed instead, so the caller gets an object and not a
    // null pointer.
    if (!made)
        made = std::make_shared<const Roster>(roster ? scopedRoster(*roster, areas)
                                                     : scopedRoster(Roster{}, areas));
    return made;
}

std::string rosterLoaded(const Roster& roster, const std::string& path) {
    // The schools without a 片区 count as one, as they are shown.
    return std::to_string(roster.schools.size()) + " schools in " +
           std::to_string(rosterAreas(roster).size()) + " areas from the roster " + path;
}

}  // namespace netcheck::collector
