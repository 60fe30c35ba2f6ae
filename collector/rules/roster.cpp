// Reading the roster of schools from its CSV file.
#include "rules/roster.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "rules/setting_file.h"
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

struct Row {
    int line;  // where it starts
    std::vector<std::string> cells;
};

bool isLineEnd(std::string_view text, std::size_t at) {
    return text[at] == '\n' || (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
}

// The rows of CSV text, cells trimmed; a line break inside a quoted cell comes out as LF.
bool readRows(std::string_view text, std::vector<Row>& rows, std::string& error) {
    const std::size_t n = text.size();
    std::size_t at = 0;
    int line = 1;
    while (at < n) {
        Row row{line, {}};
        const std::string where = "line " + std::to_string(line) + ": ";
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

bool blank(const Row& row) {
    return std::all_of(row.cells.begin(), row.cells.end(),
                       [](const std::string& c) { return c.empty(); });
}

constexpr std::array<std::string_view, 4> columnNames = {"学校编号", "学校名称", "片区", "别名"};
enum Column { idColumn, nameColumn, areaColumn, aliasColumn };

std::string cellName(const std::vector<std::string>& header, std::size_t i) {
    if (i < header.size() && !header[i].empty()) return "the " + header[i] + " cell";
    return "cell " + std::to_string(i + 1);
}

// Whether every cell is text: no control character but tab and the line breaks of quoted cells.
bool textCells(const Row& row, const std::vector<std::string>& header, const std::string& where,
               std::string& error) {
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
        for (const char ch : row.cells[i]) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n') continue;
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", c);
            error = where + cellName(header, i) + " holds a control character (" + code + ")";
            return false;
        }
    }
    return true;
}

// The aliases of a cell, trimmed, empty ones left out.
std::vector<std::string> splitAliases(std::string_view cell) {
    std::vector<std::string> found;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= cell.size();) {
        const Utf8Char c = at < cell.size() ? decodeUtf8(cell, at) : Utf8Char{U';', 0, true};
        if (c.codePoint == U'；' || c.codePoint == U';' || c.codePoint == U'、' ||
            c.codePoint == U'|' || c.codePoint == U'\n') {
            const std::string_view piece = trimWhiteSpace(cell.substr(start, at - start));
            if (!piece.empty()) found.emplace_back(piece);
            if (at == cell.size()) break;
            start = at + c.length;
        }
        at += c.length;
    }
    return found;
}

}  // namespace

std::optional<Roster> parseRoster(std::string_view bytes, std::string& error) {
    const auto text = asUtf8(bytes, error);
    if (!text) return std::nullopt;
    std::vector<Row> rows;
    if (!readRows(*text, rows, error)) return std::nullopt;

    const auto header = std::find_if_not(rows.begin(), rows.end(), blank);
    const std::string headerWhere =
        "line " + std::to_string(header == rows.end() ? 1 : header->line) + ": ";
    std::array<std::size_t, columnNames.size()> column;
    column.fill(std::string::npos);
    if (header != rows.end()) {
        if (!textCells(*header, {}, headerWhere, error)) return std::nullopt;
        for (std::size_t i = 0; i < header->cells.size(); ++i) {
            const auto c = std::find(columnNames.begin(), columnNames.end(), header->cells[i]);
            if (c == columnNames.end()) continue;
            auto& at = column[c - columnNames.begin()];
            if (at != std::string::npos) {
                error = headerWhere + "the column " + std::string(*c) + " is given twice";
                return std::nullopt;
            }
            at = i;
        }
    }
    for (std::size_t c = 0; c < column.size(); ++c) {
        if (column[c] != std::string::npos) continue;
        error = headerWhere + "no column " + std::string(columnNames[c]);
        return std::nullopt;
    }
    const std::vector<std::string>& names = header->cells;

    Roster roster;
    std::vector<int> lines;  // each school's, for the messages
    std::unordered_map<std::string, int> ids;
    for (auto row = std::next(header); row != rows.end(); ++row) {
        const std::string where = "line " + std::to_string(row->line) + ": ";
        if (!textCells(*row, names, where, error)) return std::nullopt;
        for (std::size_t i = names.size(); i < row->cells.size(); ++i) {
            if (row->cells[i].empty()) continue;
            error =
                where + "the row has more cells than the header's " + std::to_string(names.size());
            return std::nullopt;
        }
        if (blank(*row)) continue;
        const auto cell = [&](Column c) -> const std::string& {
            static const std::string none;
            return column[c] < row->cells.size() ? row->cells[column[c]] : none;
        };
        for (const Column c : {idColumn, nameColumn, areaColumn}) {
            if (cell(c).find('\n') == std::string::npos) continue;
            error = where + cellName(names, column[c]) + " holds a line break";
            return std::nullopt;
        }
        RosterSchool school{cell(idColumn), cell(nameColumn), cell(areaColumn), {}};
        const std::string key = normaliseSchoolName(school.name);
        if (school.id.empty() || key.empty()) {
            error = where + (school.id.empty() ? "the id is empty" : "the name is empty");
            return std::nullopt;
        }
        if (!ids.emplace(school.id, row->line).second) {
            error = where + "the id \"" + school.id + "\" is given twice";
            return std::nullopt;
        }
        const std::size_t self = roster.schools.size();
        // Whether the school may have the name; `fresh` when it is not one of its own yet.
        const auto claim = [&](const std::string& normalised, const std::string& given,
                               const char* what, bool& fresh) {
            const auto [it, added] = roster.byName.emplace(normalised, self);
            fresh = added;
            if (added || it->second == self) return true;
            error = where + what + " \"" + given + "\" is also a name of \"" +
                    roster.schools[it->second].name + "\" (line " +
                    std::to_string(lines[it->second]) + ")";
            return false;
        };
        bool fresh = false;
        if (!claim(key, school.name, "the name", fresh)) return std::nullopt;
        for (std::string& alias : splitAliases(cell(aliasColumn))) {
            const std::string aliasKey = normaliseSchoolName(alias);
            if (aliasKey.empty()) continue;
            if (!claim(aliasKey, alias, "the alias", fresh)) return std::nullopt;
            if (fresh) school.aliases.push_back(std::move(alias));
        }
        roster.schools.push_back(std::move(school));
        lines.push_back(row->line);
    }

    for (std::size_t i = 0; i < roster.schools.size(); ++i) {
        const RosterSchool& school = roster.schools[i];
        const auto add = [&](const std::string& name) {
            const std::size_t begin = roster.keyText.size();
            roster.keyText += schoolNameKey(name);
            roster.keys.push_back({i, begin, roster.keyText.size() - begin});
        };
        add(school.name);
        for (const std::string& alias : school.aliases) add(alias);
    }
    return roster;
}

std::optional<Roster> readRoster(const std::string& path, std::string& error) {
    const auto bytes = readSettingFile(path);
    if (!bytes) {
        error = "cannot read the roster from " + path;
        return std::nullopt;
    }
    auto roster = parseRoster(*bytes, error);
    if (!roster) error = path + " " + error;
    return roster;
}

}  // namespace netcheck::collector
