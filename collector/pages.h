// The dashboard's pages and the CSV export, rendered from stored rows. Every text a report
// carries is untrusted: pages escape it, the CSV defuses spreadsheet formulas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "store.h"

namespace netcheck::collector {

// Text made safe for HTML element content and quoted attribute values.
std::string escapeHtml(std::string_view text);

// One CSV cell: always quoted, quotes doubled, and a cell that a spreadsheet could take for a
// formula (one starting with =, +, -, @, their full-width forms, white space, a line break or
// a byte order mark) preceded by an apostrophe.
std::string csvCell(std::string_view text);

// Text for use inside a URL query value.
std::string encodeQueryValue(std::string_view text);

struct Overview {
    long long total = 0;
    std::vector<Count> perCarrier;
    std::vector<Count> perDay;   // by day at utcOffset
    std::vector<Count> perFlag;  // how many schools carry each flag, in the order of flagNames
    std::vector<ReportRow> latest;
    SchoolFilter school;
    int utcOffset = 0;  // minutes east of UTC, for every time shown
};

std::string overviewPage(const Overview& overview);
std::string reportPage(const ReportRow& row, int utcOffset);
// The sign-in form; after a wrong token, or with a notice of its own.
std::string loginPage(bool failed, const char* notice = nullptr);
// The CSV export in pieces, for sending row by row: its first line, then one line a report.
std::string csvHeader();
std::string csvLine(const ReportRow& row, const Diagnosis& diagnosis);

// What the school view shows: the schools whose name holds a text, those with one flag or all,
// by the time of their latest report.
struct SchoolQuery {
    std::string school;
    std::size_t flag = flagNames.size();  // an index into flagNames; flagNames.size(): any
    bool oldestFirst = false;
};

// The school view in pieces, for sending school by school: its start, a row per school, and
// its end, which says how many were shown.
std::string schoolsPageStart(const SchoolQuery& query);
std::string schoolsPageRow(const SchoolRow& row, const Diagnosis& diagnosis, int utcOffset);
std::string schoolsPageEnd(long long shown);

// One school as a JSON object, for the district's own tools.
std::string schoolJson(const SchoolRow& row, const Diagnosis& diagnosis, int utcOffset);

// A horizontal bar chart of the counts, as SVG, named by `title`. With `linkPrefix`, each bar
// links to the prefix followed by its key, encoded for a query.
std::string barChart(const std::vector<Count>& counts, std::string_view title,
                     std::string_view linkPrefix = {});

}  // namespace netcheck::collector
