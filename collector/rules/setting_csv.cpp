// Reading a setting file's CSV: its encoding, its rows and cells, and its header.
#include "rules/setting_csv.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "text/trim.h"
#include "text/utf8.h"

namespace netcheck::collector {
namespace {

// Turns a setting file's bytes into rows of trimmed UTF-8 cells and finds the wanted columns in
// its header. settingText settles the encoding, CsvReader::next then cuts one row a call, and
// readCsvTable drives both, copies the cells and has csvColumns read the header. The reader's
// cells are views into the text or into its own buffer, so they last only until the next row is
// read. readCsvTable does not check the rows below the header: a caller does that with csvRowFits,
// or with csvCellsFit when it reads rows itself.
std::string lineOf(std::string_view text, std::size_t offset) {
    const auto breaks = std::count(text.begin(), text.begin() + offset, '\n');
    return "line " + std::to_string(breaks + 1) + ": ";
}

// Where text stops being UTF-8; its size when it is. ASCII, most of a roster, is taken a byte
// at a time without decoding.
std::size_t firstNotUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const Utf8Char c = decodeUtf8(text, at);
        if (!c.valid) return at;
        at += c.length;
    }
    return text.size();
}

// Closes the descriptor on every way out of fromGb18030. A failed iconv_open gives -1, which must
// not reach iconv_close.
struct Converter {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    ~Converter() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

// GB18030 as UTF-8; none when `bytes` are not GB18030, with `stop` where they stop being it.
std::optional<std::string> fromGb18030(std::string_view bytes, std::size_t& stop, bool& can) {
    Converter converter;
    can = converter.cd != reinterpret_cast<iconv_t>(-1);
    if (!can) return std::nullopt;
    // A character of two bytes takes at most three in UTF-8, one of four at most four.
    std::string out(bytes.size() * 2, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    std::size_t written = 0;
    while (inLeft > 0) {
        // Worked out again on each pass, since the resize below may have moved the buffer;
        // `written` carries the position over.
        char* to = out.data() + written;
        std::size_t toLeft = out.size() - written;
        const std::size_t done = iconv(converter.cd, &in, &inLeft, &to, &toLeft);
        written = out.size() - toLeft;
        if (done != static_cast<std::size_t>(-1)) break;
        // E2BIG only means the output is full: iconv has moved `in` past what it converted, so the
        // loop grows the buffer and goes on from there. Any other error leaves `in` at the bytes
        // it could not read, so with 10 bytes and 3 left `stop` is 7.
        if (errno != E2BIG) {
            stop = bytes.size() - inLeft;
            return std::nullopt;
        }
        out.resize(out.size() * 2 + 16);
    }
    out.resize(written);
    return out;
}

// A lone CR ends no line. It stays in the cell, and between other characters textCells then
// refuses it as U+000D.
bool isLineEnd(std::string_view text, std::size_t at) {
    return text[at] == '\n' || (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
}

// trimWhiteSpace, reading only the characters at either end: in UTF-8 the last character
// starts at the last byte that is no continuation byte. Anything else is left to
// trimWhiteSpace itself.
std::string_view trimCell(std::string_view cell) {
    std::size_t begin = 0, end = cell.size();
    while (begin < end) {
        const auto b = static_cast<unsigned char>(cell[begin]);
        if (b > ' ' && b < 0x80) break;
        const Utf8Char c = decodeUtf8(cell, begin);
        if (!c.valid || !isWhiteSpace(c.codePoint)) break;
        begin += c.length;
    }
    while (end > begin) {
        const auto b = static_cast<unsigned char>(cell[end - 1]);
        if (b > ' ' && b < 0x80) break;
        // Steps back over continuation bytes, to four bytes from the end at most, the longest
        // UTF-8 character. For a character of three bytes `lead` moves back two, and its decoded
        // length must then reach `end` exactly.
        std::size_t lead = end - 1;
        while (lead > begin && end - lead < 4 &&
               (static_cast<unsigned char>(cell[lead]) & 0xC0) == 0x80)
            --lead;
        const Utf8Char c = decodeUtf8(cell, lead);
        if (!c.valid || lead + c.length != end) return trimWhiteSpace(cell);
        if (!isWhiteSpace(c.codePoint)) break;
        end = lead;
    }
    return cell.substr(begin, end - begin);
}

// Names a cell for a message by its header, or by its place counted from 1 where the header is
// empty or too short: index 2 becomes "cell 3".
template <typename Header>
std::string cellName(const Header& header, std::size_t i) {
    if (i < header.size() && !header[i].empty()) return "the " + std::string(header[i]) + " cell";
    return "cell " + std::to_string(i + 1);
}

// Whether every cell is text: no control character but tab and the line breaks of quoted cells.
template <typename Cells, typename Header>
bool textCells(const Cells& cells, int line, const Header& header, std::string& error) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        for (const char ch : cells[i]) {
            // As a signed char, a byte of a multi-byte character would be negative and be taken
            // for a control character.
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n') continue;
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", c);
            error =
                lineText(line) + cellName(header, i) + " holds a control character (" + code + ")";
            return false;
        }
    }
    return true;
}

// Cells past the header's may be there as long as they are empty: under a header of three,
// "a,b,c,," passes and "a,b,c,,d" is refused.
template <typename Cells, typename Header>
bool cellsFit(const Cells& cells, const Header& header, int line, std::string& error) {
    if (!textCells(cells, line, header, error)) return false;
    for (std::size_t i = header.size(); i < cells.size(); ++i) {
        if (cells[i].empty()) continue;
        error = lineText(line) + "the row has more cells than the header's " +
                std::to_string(header.size());
        return false;
    }
    return true;
}

}  // namespace

std::string lineText(int line) {
    return "line " + std::to_string(line) + ": ";
}

// The view returned points into `bytes` when they are UTF-8 and into `converted` when they had to
// be converted, so both must outlive it.
std::optional<std::string_view> settingText(std::string_view bytes, std::string& converted,
                                            std::string& error) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    const bool marked = bytes.starts_with(bom);
    if (marked) bytes.remove_prefix(bom.size());
    const std::size_t bad = firstNotUtf8(bytes);
    if (bad == bytes.size()) return bytes;
    const std::string where = lineOf(bytes, bad);
    // The mark has settled the encoding, so the text is not tried as GB18030.
    if (marked) {
        error = where + "the text is not UTF-8, though it begins with a UTF-8 byte order mark";
        return std::nullopt;
    }
    std::size_t stop = 0;
    bool can = true;
    auto text = fromGb18030(bytes, stop, can);
    if (!can) {
        error = where + "the text is not UTF-8, and GB18030 cannot be read on this system";
        return std::nullopt;
    }
    if (!text) {
        error = where + "the text is neither UTF-8 nor GB18030";
        // The two encodings can fail on different lines; the second is added only when it differs,
        // without the ": " that lineOf ends with.
        if (const std::string also = lineOf(bytes, stop); also != where)
            error += " (GB18030 fails at " + also.substr(0, also.size() - 2) + ")";
        return std::nullopt;
    }
    converted = std::move(*text);
    // GB18030 has a byte order mark of its own, which comes out as U+FEFF.
    if (std::string_view(converted).starts_with(bom)) converted.erase(0, bom.size());
    return std::string_view(converted);
}

// Returns false both at the end of the text and on an error, and only failed() tells them apart. A
// blank line is a row of one empty cell, while a line break at the very end of the text starts no
// further row.
bool CsvReader::next(std::string& error) {
    const std::string_view text = text_;
    const std::size_t n = text.size();
    if (failed_ || at_ >= n) return false;
    line_ = nextLine_;
    unquoted_.clear();
    pieces_.clear();
    std::size_t at = at_;
    for (;;) {
        std::size_t start = at;
        while (start < n && (text[start] == ' ' || text[start] == '\t')) ++start;
        // A quote opens a quoted cell only as the first character after blanks; further on in an
        // unquoted cell it is plain text.
        if (start < n && text[start] == '"') {
            // Runs of the text between doubled quotes and quoted CRLFs are copied only once
            // the cell is seen to differ from the text.
            const std::size_t first = start + 1, ownBegin = unquoted_.size();
            std::size_t run = first;
            bool own = false;
            for (at = first;;) {
                if (at == n) {
                    error = lineText(line_) + "a quoted cell is not closed";
                    failed_ = true;
                    return false;
                }
                const char c = text[at];
                if (c == '"') {
                    if (at + 1 < n && text[at + 1] == '"') {
                        // Copies up to and including the first quote of the pair and skips the
                        // second, so a""b gives a" and then a new run from b.
                        unquoted_.append(text.substr(run, at + 1 - run));
                        at += 2;
                        run = at;
                        own = true;
                        continue;
                    }
                    break;
                }
                if (c == '\r' && at + 1 < n && text[at + 1] == '\n') {
                    // The CR is left out, so a quoted CRLF reads the same as a quoted LF and
                    // textCells does not refuse it.
                    unquoted_.append(text.substr(run, at - run));
                    unquoted_ += '\n';
                    at += 2;
                    run = at;
                    own = true;
                    ++nextLine_;
                    continue;
                }
                if (c == '\n') ++nextLine_;
                ++at;
            }
            if (own) {
                unquoted_.append(text.substr(run, at - run));
                // Kept as an offset, not a view, because a later cell of the row may make
                // unquoted_ grow and move.
                pieces_.push_back({true, ownBegin, unquoted_.size() - ownBegin});
            } else {
                pieces_.push_back({false, first, at - first});
            }
            ++at;
            while (at < n && (text[at] == ' ' || text[at] == '\t')) ++at;
            if (at < n && text[at] != ',' && !isLineEnd(text, at)) {
                error = lineText(line_) + "a quoted cell goes on after its closing quote";
                failed_ = true;
                return false;
            }
        } else {
            const std::size_t begin = at;
            while (at < n && text[at] != ',' && !isLineEnd(text, at)) ++at;
            pieces_.push_back({false, begin, at - begin});
        }
        // Going round again after a comma means that a comma at the end of a row gives one more,
        // empty cell.
        if (at < n && text[at] == ',') {
            ++at;
            continue;
        }
        if (at < n) {
            at += text[at] == '\r' ? 2 : 1;
            ++nextLine_;
        }
        break;
    }
    at_ = at;
    cells_.clear();
    const std::string_view own = unquoted_;
    // Views are made only now that unquoted_ has stopped growing for this row. Quoted cells are
    // trimmed too, like the others.
    for (const Piece& p : pieces_)
        cells_.push_back(trimCell((p.own ? own : text).substr(p.begin, p.length)));
    return true;
}

bool blankCells(std::span<const std::string_view> cells) {
    return std::all_of(cells.begin(), cells.end(), [](std::string_view c) { return c.empty(); });
}

bool blankRow(const CsvRow& row) {
    return std::all_of(row.cells.begin(), row.cells.end(),
                       [](const std::string& c) { return c.empty(); });
}

// Gives, for each wanted column, its index in the header. With 开始 and 截止 wanted and a header of
// 截止, 备注, 开始, the result is 2, 0. Headers that are not wanted are passed over, even when repeated.
std::optional<std::vector<std::size_t>> csvColumns(std::span<const std::string_view> header,
                                                   int line,
                                                   std::span<const std::string_view> columns,
                                                   std::string& error) {
    const std::string where = lineText(line);
    // The empty header makes a message say "cell N", as a name holding a control character could
    // not be quoted cleanly.
    if (!textCells(header, line, std::span<const std::string_view>{}, error)) return std::nullopt;
    std::vector<std::size_t> at(columns.size(), std::string::npos);
    for (std::size_t i = 0; i < header.size(); ++i) {
        const auto c = std::find(columns.begin(), columns.end(), header[i]);
        if (c == columns.end()) continue;
        auto& place = at[static_cast<std::size_t>(c - columns.begin())];
        if (place != std::string::npos) {
            error = where + "the column " + std::string(*c) + " is given twice";
            return std::nullopt;
        }
        place = i;
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (at[c] != std::string::npos) continue;
        error = where + "no column " + std::string(columns[c]);
        return std::nullopt;
    }
    return at;
}

std::optional<CsvTable> readCsvTable(std::string_view bytes,
                                     std::span<const std::string_view> columns,
                                     std::string& error) {
    std::string converted;
    const auto text = settingText(bytes, converted, error);
    if (!text) return std::nullopt;
    CsvTable table;
    CsvReader reader(*text);
    // Each row is copied into strings because the next call replaces the reader's cells, and
    // `converted` ends with this function.
    while (reader.next(error))
        table.rows.push_back({reader.line(), std::vector<std::string>(reader.cells().begin(),
                                                                      reader.cells().end())});
    if (reader.failed()) return std::nullopt;

    const auto header = std::find_if_not(table.rows.begin(), table.rows.end(), blankRow);
    std::vector<std::string_view> names;
    if (header != table.rows.end()) names.assign(header->cells.begin(), header->cells.end());
    auto at = csvColumns(names, header == table.rows.end() ? 1 : header->line, columns, error);
    if (!at) return std::nullopt;
    table.columns = std::move(*at);
    // Kept as an index, which still holds once the table is moved or copied.
    table.header = static_cast<std::size_t>(header - table.rows.begin());
    return table;
}

bool csvRowFits(const CsvTable& table, const CsvRow& row, std::string& error) {
    return cellsFit(row.cells, table.names(), row.line, error);
}

bool csvCellsFit(std::span<const std::string_view> cells, std::span<const std::string_view> header,
                 int line, std::string& error) {
    return cellsFit(cells, header, line, error);
}

// `column` counts the wanted columns, not the file's. A row that stops short of the column gives
// the shared empty string, so a missing cell reads like an empty one.
const std::string& csvCell(const CsvTable& table, const CsvRow& row, std::size_t column) {
    static const std::string none;
    const std::size_t at = table.columns[column];
    return at < row.cells.size() ? row.cells[at] : none;
}

std::string csvCellName(const CsvTable& table, std::size_t column) {
    return cellName(table.names(), table.columns[column]);
}

// Takes the cell's own index in the row, where csvCellName takes a wanted column and looks its
// index up.
std::string csvCellNameAt(std::span<const std::string_view> header, std::size_t cell) {
    return cellName(header, cell);
}

}  // namespace netcheck::collector
