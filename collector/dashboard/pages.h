// The dashboard's pages, rendered from stored rows; every text a report carries is escaped.
// With the charts and the CSV export beside them, this is all the rendering the endpoints use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dashboard/charts.h"
#include "dashboard/csv.h"
#include "dashboard/html.h"
#include "rules/flags.h"
#include "rules/roster_tally.h"
#include "rules/rows.h"

namespace netcheck::collector {

struct Overview {
    long long total = 0;  // in the round, when there is one
    std::string round;    // the round's name; "" for every report
    std::string roundLink;
    std::string roundSelector;
    std::string roundSection;  // by round: in place of the completion and the flags of all time
    std::vector<Count> perCarrier;  // reports by the probe's labels
    std::vector<Count> perExit;     // schools by their latest report's exit carrier
    std::vector<Count> perDay;      // by day at utcOffset
    std::string firstDay;           // of the day chart, when it starts before any report
    std::vector<Count> perFlag;  // how many schools carry each flag, in the order of flagNames
    std::optional<Completion> roster;  // with a roster: its schools, counted in perFlag
    std::vector<ReportRow> latest;
    SchoolFilter school;
    int utcOffset = 0;  // minutes east of UTC, for every time shown
};

std::string overviewPage(const Overview& overview);
// Schools by exit carrier ("" for those whose carrier is unknown), the most first, for
// Overview::perExit.
std::vector<Count> exitCarrierCounts(const std::map<std::string, long long>& schools);
// One report whole, with its exit carrier and flags as `diagnosis` gives them.
std::string reportPage(const ReportRow& row, const Diagnosis& diagnosis, int utcOffset);
// The sign-in form; after a wrong token, or with a notice of its own.
std::string loginPage(bool failed, const char* notice = nullptr);

// What the school view shows: the schools whose name holds a text, those with one flag or all,
// by the time of their latest report.
// A page holds schoolsPerPage of them.
struct SchoolQuery {
    std::string school;
    std::size_t flag = flagNames.size();  // an index into flagNames; flagNames.size(): any
    bool oldestFirst = false;
    long long page = 1;  // from 1
    // What every link and the filter form keep besides: the round, and its status and change
    // filters.
    std::vector<std::pair<std::string, std::string>> kept;
};
inline constexpr long long schoolsPerPage = 200;

// The school view in pieces, for sending school by school: its start, a row per school, and
// its end, which says how many schools there are in all and links the pages before and after.
std::string schoolsPageStart(const SchoolQuery& query);
std::string schoolsPageRow(const SchoolRow& row, const Diagnosis& diagnosis, int utcOffset);
std::string schoolsPageEnd(const SchoolQuery& query, long long total);

// One school as a JSON object, for the district's own tools.
std::string schoolJson(const SchoolRow& row, const Diagnosis& diagnosis, int utcOffset);

// What the pages are made of, for the roster's pages too.
std::string pageStart(std::string_view title);
inline constexpr std::string_view pageEnd = "</body></html>\n";
std::string_view leading(std::string_view text, std::size_t limit);  // the first characters
std::string shortened(std::string_view text, std::size_t limit);     // the same, and "…"

// A JSON object made member by member; its text lacks the closing brace.
struct JsonObject {
    std::string json;
    void key(std::string_view name);
    void text(std::string_view name, std::string_view value);
    void number(std::string_view name, long long value);
    void raw(std::string_view name, std::string_view value);  // a value already JSON
};
std::string jsonList(const std::vector<std::string_view>& items);
// A school's counts and its latest report, as schoolJson gives them after the name.
void latestMembers(JsonObject& o, const SchoolRow& row, const Diagnosis& d, int utcOffset);

}  // namespace netcheck::collector
