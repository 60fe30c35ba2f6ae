// The CSV export, rendered from stored rows in pieces so it can be sent row by row.
#pragma once

#include <string>
#include <string_view>

#include "rules/flags.h"
#include "rules/rows.h"

namespace netcheck::collector {

// One CSV cell: always quoted, quotes doubled, and a cell that a spreadsheet could take for a
// formula (one starting with =, +, -, @, their full-width forms, white space, a line break or
// a byte order mark) preceded by an apostrophe.
std::string csvCell(std::string_view text);

// The export's first line, then one line a report.
std::string csvHeader();
std::string csvLine(const ReportRow& row, const Diagnosis& diagnosis);

}  // namespace netcheck::collector
