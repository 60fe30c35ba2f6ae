// The CSV export: a header line and one line a report, each cell defused for spreadsheets.
#include "dashboard/csv.h"

#include <algorithm>

namespace netcheck::collector {

std::string csvCell(std::string_view text) {
    // What a spreadsheet may take for the start of a formula, or skip before one: = + - @,
    // white space and line breaks, a byte order mark, and the full-width forms of the four.
    constexpr std::string_view risky[] = {"=",
                                          "+",
                                          "-",
                                          "@",
                                          " ",
                                          "\t",
                                          "\r",
                                          "\n",
                                          "\xEF\xBB\xBF",
                                          "\xEF\xBC\x9D",
                                          "\xEF\xBC\x8B",
                                          "\xEF\xBC\x8D",
                                          "\xEF\xBC\xA0"};
    std::string out = "\"";
    if (std::any_of(std::begin(risky), std::end(risky),
                    [&](std::string_view r) { return text.starts_with(r); }))
        out += '\'';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::string csvHeader() {
    std::string csv = "\xEF\xBB\xBF";  // a BOM, so spreadsheets read the Chinese text as UTF-8
    csv += "id,received_at,client_address,carriers";
    for (std::string_view key : reportKeys) {
        csv += ',';
        csv += key;
    }
    return csv + ",flags\r\n";
}

std::string csvLine(const ReportRow& r, const Diagnosis& d) {
    std::string csv = std::to_string(r.id) + "," + csvCell(r.receivedAt) + "," +
                      csvCell(r.report.client) + "," + csvCell(r.report.carriers);
    for (const std::string& field : r.report.fields) {
        csv += ',';
        csv += csvCell(field);
    }
    std::string flags;
    for (std::string_view flag : d.flags) {
        if (!flags.empty()) flags += ',';
        flags += flag;
    }
    return csv + "," + csvCell(flags) + "\r\n";
}

}  // namespace netcheck::collector
