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

// A setting file's bytes as UTF-8 text without a byte order mark: a view of `bytes` when they
// are UTF-8, else their conversion from GB18030, held in `converted`. None, with `error` as
// readCsvTable gives it, when they are neither.
std::optional<std::string_view> settingText(std::string_view bytes, std::string& converted,
                                            std::string& error);

// CSV text (as settingText gives it) read a row at a time, as readCsvTable reads it, without an
// allocation for each cell: a cell is a view of the text, or of the reader's own buffer when
// doubled quotes or a quoted CRLF made it differ from the text.
class CsvReader {
  public:
    explicit CsvReader(std::string_view text) : text_(text) {}
    // The next row into line() and cells(): false at the end of the text, or when a quote is
    // not closed or a quoted cell goes on after its closing quote, with failed() and `error`
    // beginning "line N: ".
    bool next(std::string& error);
    bool failed() const { return failed_; }
    int line() const { return line_; }  // where the row starts
    // Trimmed of white space; valid until the next row is read.
    const std::vector<std::string_view>& cells() const { return cells_; }

  private:
    struct Piece {
        bool own;  // in unquoted_, else in the text
        std::size_t begin, length;
    };
    std::string_view text_;
    std::size_t at_ = 0;
    int line_ = 1, nextLine_ = 1;
    bool failed_ = false;
    std::string unquoted_;
    std::vector<Piece> pieces_;
    std::vector<std::string_view> cells_;
};

// Whether every cell is empty.
bool blankCells(std::span<const std::string_view> cells);

// Where each of `columns` is among the cells of the header row, which starts on `line`; none,
// with `error` as readCsvTable gives it, when the header holds a control character or a column
// is missing or given twice.
std::optional<std::vector<std::size_t>> csvColumns(std::span<const std::string_view> header,
                                                   int line,
                                                   std::span<const std::string_view> columns,
                                                   std::string& error);

// csvRowFits for a row's cells read by a CsvReader, below the header `header`.
bool csvCellsFit(std::span<const std::string_view> cells, std::span<const std::string_view> header,
                 int line, std::string& error);

// How a refusal names the cell `cell` (an index into the row) below the header `header`.
std::string csvCellNameAt(std::span<const std::string_view> header, std::size_t cell);

// The cell of the named column `column` (an index into the names given to readCsvTable); an
// empty one when the row is shorter.
const std::string& csvCell(const CsvTable& table, const CsvRow& row, std::size_t column);

// How a refusal names the cell of that column: "the 学校名称 cell", or "cell 5" when its
// header is empty.
std::string csvCellName(const CsvTable& table, std::size_t column);

}  // namespace netcheck::collector
