// The dashboard's pages and the CSV export, rendered from stored rows. Every text a report
// carries is untrusted: pages escape it, the CSV defuses spreadsheet formulas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
    std::vector<Count> perDay;
    std::vector<ReportRow> latest;
    std::string schoolFilter;
};

std::string overviewPage(const Overview& overview);
std::string reportPage(const ReportRow& row);
// The sign-in form; after a wrong token, or with a notice of its own.
std::string loginPage(bool failed, const char* notice = nullptr);
// The CSV export in pieces, for sending row by row: its first line, then one line a report.
std::string csvHeader();
std::string csvLine(const ReportRow& row);

// A horizontal bar chart of the counts, as SVG.
std::string barChart(const std::vector<Count>& counts);

}  // namespace netcheck::collector
