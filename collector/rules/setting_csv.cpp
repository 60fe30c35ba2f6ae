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

std::string lineOf(std::string_view text, std::size_t offset) {
    const auto breaks = std::count(text.begin(), text.begin() + offset, '\n');
    return "line " + std::to_string(breaks + 1) + ": ";
}

// Where text stops being UTF-8; its size when it is.
std::size_t firstNotUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = decodeUtf8(text, at);
        if (!c.valid) return at;
        at += c.length;
    }
    return text.size();
}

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
        char* to = out.data() + written;
        std::size_t toLeft = out.size() - written;
        const std::size_t done = iconv(converter.cd, &in, &inLeft, &to, &toLeft);
        written = out.size() - toLeft;
        if (done != static_cast<std::size_t>(-1)) break;
        if (errno != E2BIG) {
            stop = bytes.size() - inLeft;
            return std::nullopt;
        }
        out.resize(out.size() * 2 + 16);
    }
    out.resize(written);
    return out;
}

// The file's text in UTF-8, without a byte order mark.
std::optional<std::string> asUtf8(std::string_view bytes, std::string& error) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    const bool marked = bytes.starts_with(bom);
    if (marked) bytes.remove_prefix(bom.size());
    const std::size_t bad = firstNotUtf8(bytes);
    if (bad == bytes.size()) return std::string(bytes);
    const std::string where = lineOf(bytes, bad);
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
        if (const std::string also = lineOf(bytes, stop); also != where)
            error += " (GB18030 fails at " + also.substr(0, also.size() - 2) + ")";
        return std::nullopt;
    }
    // GB18030 has a byte order mark of its own, which comes out as U+FEFF.
    if (std::string_view(*text).starts_with(bom)) text->erase(0, bom.size());
    return text;
}

bool isLineEnd(std::string_view text, std::size_t at) {
    return text[at] == '\n' || (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
}

// The rows of CSV text, cells trimmed; a line break inside a quoted cell comes out as LF.
bool readRows(std::string_view text, std::vector<CsvRow>& rows, std::string& error) {
    const std::size_t n = text.size();
    std::size_t at = 0;
    int line = 1;
    while (at < n) {
        CsvRow row{line, {}};
        const std::string where = lineText(line);
        for (;;) {
            std::string cell;
            std::size_t start = at;
            while (start < n && (text[start] == ' ' || text[start] == '\t')) ++start;
            if (start < n && text[start] == '"') {
                for (at = start + 1;;) {
                    if (at == n) {
                        error = where + "a quoted cell is not closed";
                        return false;
                    }
                    if (text[at] == '"') {
                        if (at + 1 < n && text[at + 1] == '"') {
                            cell += '"';
                            at += 2;
                            continue;
                        }
                        ++at;
                        break;
                    }
                    if (isLineEnd(text, at)) {
                        at += text[at] == '\r' ? 2 : 1;
                        ++line;
                        cell += '\n';
                        continue;
                    }
                    cell += text[at++];
                }
                while (at < n && (text[at] == ' ' || text[at] == '\t')) ++at;
                if (at < n && text[at] != ',' && !isLineEnd(text, at)) {
                    error = where + "a quoted cell goes on after its closing quote";
                    return false;
                }
            } else {
                while (at < n && text[at] != ',' && !isLineEnd(text, at)) cell += text[at++];
            }
            row.cells.emplace_back(trimWhiteSpace(cell));
            if (at < n && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < n) {
                at += text[at] == '\r' ? 2 : 1;
                ++line;
            }
            break;
        }
        rows.push_back(std::move(row));
    }
    return true;
}

std::string cellName(const std::vector<std::string>& header, std::size_t i) {
    if (i < header.size() && !header[i].empty()) return "the " + header[i] + " cell";
    return "cell " + std::to_string(i + 1);
}

// Whether every cell is text: no control character but tab and the line breaks of quoted cells.
bool textCells(const CsvRow& row, const std::vector<std::string>& header, std::string& error) {
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
        for (const char ch : row.cells[i]) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n') continue;
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", c);
            error = lineText(row.line) + cellName(header, i) + " holds a control character (" +
                    code + ")";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string lineText(int line) {
    return "line " + std::to_string(line) + ": ";
}

bool blankRow(const CsvRow& row) {
    return std::all_of(row.cells.begin(), row.cells.end(),
                       [](const std::string& c) { return c.empty(); });
}

std::optional<CsvTable> readCsvTable(std::string_view bytes,
                                     std::span<const std::string_view> columns,
                                     std::string& error) {
    const auto text = asUtf8(bytes, error);
    if (!text) return std::nullopt;
    CsvTable table;
    if (!readRows(*text, table.rows, error)) return std::nullopt;

    const auto header = std::find_if_not(table.rows.begin(), table.rows.end(), blankRow);
    const std::string where = lineText(header == table.rows.end() ? 1 : header->line);
    table.columns.assign(columns.size(), std::string::npos);
    if (header != table.rows.end()) {
        if (!textCells(*header, {}, error)) return std::nullopt;
        for (std::size_t i = 0; i < header->cells.size(); ++i) {
            const auto c = std::find(columns.begin(), columns.end(), header->cells[i]);
            if (c == columns.end()) continue;
            auto& at = table.columns[c - columns.begin()];
            if (at != std::string::npos) {
                error = where + "the column " + std::string(*c) + " is given twice";
                return std::nullopt;
            }
            at = i;
        }
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (table.columns[c] != std::string::npos) continue;
        error = where + "no column " + std::string(columns[c]);
        return std::nullopt;
    }
    table.header = static_cast<std::size_t>(header - table.rows.begin());
    return table;
}

bool csvRowFits(const CsvTable& table, const CsvRow& row, std::string& error) {
    const std::vector<std::string>& names = table.names();
    if (!textCells(row, names, error)) return false;
    for (std::size_t i = names.size(); i < row.cells.size(); ++i) {
        if (row.cells[i].empty()) continue;
        error = lineText(row.line) + "the row has more cells than the header's " +
                std::to_string(names.size());
        return false;
    }
    return true;
}

const std::string& csvCell(const CsvTable& table, const CsvRow& row, std::size_t column) {
    static const std::string none;
    const std::size_t at = table.columns[column];
    return at < row.cells.size() ? row.cells[at] : none;
}

std::string csvCellName(const CsvTable& table, std::size_t column) {
    return cellName(table.names(), table.columns[column]);
}

}  // namespace netcheck::collector
