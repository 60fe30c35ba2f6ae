// The CSV files the district's settings come in (the roster, the rounds): their text, their
// rows, and the header that names their columns.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::collector {

struct CsvRow {
    int line;  // where it starts
    std::vector<std::string> cells;
};

struct CsvTable {
    std::vector<CsvRow> rows;          // every row, blank ones too
    std::size_t header = 0;            // the index in rows of the header
    std::vector<std::size_t> columns;  // each named column's cell, in the order of the names
    const std::vector<std::string>& names() const { return rows[header].cells; }
};

// "line N: ", as every refusal of a setting file begins.
std::string lineText(int line);

// Whether every cell of a row is empty or white space.
bool blankRow(const CsvRow& row);

// The bytes of a file as a spreadsheet writes it, read as CSV: UTF-8 (with or without a byte
// order mark) or, when the bytes are not UTF-8, GB18030. The first row that is not blank is
// the header, which names each of `columns` (at least one) once, in any order; other columns
// are ignored.
// Rows end with LF or CRLF; a cell may be quoted, with commas, line breaks (as LF) and doubled
// quotes inside; cells are trimmed of white space.
//
// None, with `error` beginning "line N: ", when the text is neither UTF-8 nor GB18030, or not
// UTF-8 after a UTF-8 byte order mark; a quote is not closed, or a quoted cell goes on after
// its closing quote; the header holds a control character; a column is missing or given twice.
std::optional<CsvTable> readCsvTable(std::string_view bytes,
                                     std::span<const std::string_view> columns, std::string& error);

// Whether a row below the header is text, with nothing past the header's last cell: false,
// with `error` beginning "line N: ", when a cell holds a control character (C0 but tab and
// line breaks, or DEL), or a cell past the header's last is not empty.
bool csvRowFits(const CsvTable& table, const CsvRow& row, std::string& error);

// The cell of the named column `column` (an index into the names given to readCsvTable); an
// empty one when the row is shorter.
const std::string& csvCell(const CsvTable& table, const CsvRow& row, std::size_t column);

// How a refusal names the cell of that column: "the 学校名称 cell", or "cell 5" when its
// header is empty.
std::string csvCellName(const CsvTable& table, std::size_t column);

}  // namespace netcheck::collector
