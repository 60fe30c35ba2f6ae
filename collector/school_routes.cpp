// One school's own page.
#include "school_routes.h"

#include <algorithm>
#include <tuple>

#include "answers.h"
#include "dashboard/html.h"
#include "dashboard/school_page.h"
#include "roster_routes.h"
#include "text/utf8.h"

namespace netcheck::collector {

// Finds the school by `id` in the roster, or by `name` as typed. None has two meanings: with
// `failed` set the names could not be read, otherwise there is no such school.
std::optional<NamedSchool> namedSchool(Store& store, const std::string& query,
                                       const std::shared_ptr<const Roster>& roster,
                                       const RoundChoice& choice,
                                       const std::shared_ptr<const CarrierRanges>& ranges,
                                       RoundCache& cache, bool& failed) {
    failed = false;
    const std::string id = formValue(query, "id"), name = formValue(query, "name");
    // Without a roster an id means nothing and the name is used; with both a roster and an id, the
    // name is ignored.
    if (!roster || id.empty()) {
        if (name.empty() || !validUtf8(name)) return std::nullopt;
        // No roster index, and the typed name as the only one.
        return NamedSchool{std::nullopt, {name}};
    }
    const auto found = std::find_if(roster->schools.begin(), roster->schools.end(),
                                    [&](const RosterSchool& s) { return s.id == id; });
    if (found == roster->schools.end()) return std::nullopt;
    const auto index = static_cast<std::size_t>(found - roster->schools.begin());
    auto names = rosterSchoolNames(store, choice, roster, ranges, cache, index);
    if (!names) {
        failed = true;
        return std::nullopt;
    }
    return NamedSchool{index, std::move(*names)};
}

std::optional<Action> schoolRead(const HttpRequest& request, std::shared_ptr<const Roster> roster,
                                 const RoundChoice& choice,
                                 std::shared_ptr<const CarrierRanges> ranges, int offset,
                                 RoundCache& cache) {
    if (request.path != "/dashboard/school") return std::nullopt;
    const auto q = schoolQuery(request.query);  // of its filters, only the page applies
    if (!q) return answerNow(refusal(400, badRequest));
    // May run after this function has returned, so it holds copies of the settings; the cache is
    // held by reference and must outlive it. The copied roster is also the one the index found
    // below refers to.
    return readThen([=, &cache, pageNumber = q->page, query = request.query](Store& store) {
        bool failed = false;
        const auto named = namedSchool(store, query, roster, choice, ranges, cache, failed);
        // Checked first, since `named` is empty in this case too and would give a 404.
        if (failed) return refusal(503, readUnavailable);
        if (!named) return refusal(404, notFound);
        SchoolHistory school;
        if (named->rosterIndex) {
            const RosterSchool& s = roster->schools[*named->rosterIndex];
            school.name = s.name;
            school.id = s.id;
            school.area = s.area;
            school.query = "id=" + encodeQueryValue(s.id);
        } else {
            school.name = named->names.front();
            school.query = "name=" + encodeQueryValue(school.name);
        }
        school.names = named->names;
        // One read for each name the school goes by. If one fails, the whole page is refused
        // rather than shown with reports left out.
        for (const std::string& name : named->names) {
            SchoolFilter exact;
            exact.text = name;
            exact.exact = true;
            if (!eachReport(store, exact, [&](const ReportRow& row) {
                    school.reports.push_back(row);
                    return true;
                }))
                return refusal(503, readUnavailable);
        }
        // The reports were gathered name by name, so they are put in one order here, newest first,
        // with the id deciding between equal times.
        std::sort(school.reports.begin(), school.reports.end(),
                  [](const ReportRow& a, const ReportRow& b) {
                      return std::tie(a.receivedAt, a.id) > std::tie(b.receivedAt, b.id);
                  });
        // A roster school that never reported still has a page; a typed name without reports does
        // not.
        if (school.reports.empty() && !named->rosterIndex) return refusal(404, notFound);
        // Done after the sort, so that each diagnosis has the same index as its report.
        for (const ReportRow& r : school.reports)
            school.diagnoses.push_back(diagnose(r.report.fields, *ranges));
        // Without rounds the page gets an empty list.
        const auto byRound = choice.rounds ? schoolRounds(school, *choice.rounds) : std::vector<SchoolRound>{};
        return page(200, schoolPage(school, byRound, pageNumber, offset));
    });
}

}  // namespace netcheck::collector
