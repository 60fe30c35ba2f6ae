// Reading the roster of schools, and matching typed school names to it.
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

// A byte that begins no UTF-8 character, as a normalised name's character: past every code
// point, so it equals nothing but the same byte.
constexpr char32_t notUtf8 = 0x110000;

// Calls `take` with each character of the normalised name.
template <typename Take>
void normalise(std::string_view name, Take take) {
    for (std::size_t at = 0; at < name.size();) {
        const Utf8Char c = decodeUtf8(name, at);
        if (!c.valid) {
            take(notUtf8 + static_cast<unsigned char>(name[at]));
            at += 1;
            continue;
        }
        at += c.length;
        char32_t cp = c.codePoint;
        if (isWhiteSpace(cp) || cp == U'\u200B' || cp == U'\uFEFF') continue;
        if (cp >= U'\uFF01' && cp <= U'\uFF5E') cp -= 0xFF01 - 0x21;
        if (cp >= U'A' && cp <= U'Z') cp += U'a' - U'A';
        take(cp);
    }
}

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

constexpr std::size_t maxEdits = 2;

// The Levenshtein distance of a and b when at most maxEdits, else maxEdits + 1. Only cells
// within maxEdits of the diagonal can be on a path of that few edits, so each row keeps a band
// of 2 * maxEdits + 1 cells on the stack, and the work stops once a whole band is past it.
std::size_t boundedDistance(std::u32string_view a, std::u32string_view b) {
    constexpr std::ptrdiff_t k = maxEdits, far = k + 1, band = 2 * k + 1;
    const auto m = static_cast<std::ptrdiff_t>(a.size()), n = static_cast<std::ptrdiff_t>(b.size());
    if (m - n > k || n - m > k) return far;
    std::array<std::ptrdiff_t, band> prev, cur;  // [d] is the column i + d - k of row i
    for (std::ptrdiff_t d = 0; d < band; ++d) prev[d] = d - k >= 0 && d - k <= n ? d - k : far;
    for (std::ptrdiff_t i = 1; i <= m; ++i) {
        std::ptrdiff_t least = far;
        for (std::ptrdiff_t d = 0; d < band; ++d) {
            const std::ptrdiff_t j = i + d - k;
            std::ptrdiff_t v = far;
            if (j == 0) {
                v = i;
            } else if (j > 0 && j <= n) {
                v = prev[d] + (a[i - 1] != b[j - 1]);
                if (d + 1 < band) v = std::min(v, prev[d + 1] + 1);
                if (d > 0) v = std::min(v, cur[d - 1] + 1);
            }
            cur[d] = std::min(v, far);
            least = std::min(least, cur[d]);
        }
        if (least == far) return far;
        std::swap(prev, cur);
    }
    return static_cast<std::size_t>(prev[n - m + k]);
}

}  // namespace

std::string normaliseSchoolName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    normalise(name, [&](char32_t c) {
        if (c >= notUtf8)
            out.push_back(static_cast<char>(c - notUtf8));
        else
            appendUtf8(out, c);
    });
    return out;
}

std::u32string schoolNameKey(std::string_view name) {
    std::u32string key;
    normalise(name, [&](char32_t c) { key.push_back(c); });
    return key;
}

bool schoolNamesHold(const Roster& roster, std::size_t school, std::u32string_view key) {
    // A school's keys are together, in roster order.
    auto at =
        std::lower_bound(roster.keys.begin(), roster.keys.end(), school,
                         [](const Roster::Key& entry, std::size_t s) { return entry.school < s; });
    for (; at != roster.keys.end() && at->school == school; ++at)
        if (std::u32string_view(roster.keyText.data() + at->begin, at->length).find(key) !=
            std::u32string_view::npos)
            return true;
    return false;
}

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
            normalise(name, [&](char32_t c) { roster.keyText.push_back(c); });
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

std::optional<std::size_t> matchSchool(const Roster& roster, std::string_view typed) {
    std::string key;
    bool utf8 = true;
    normalise(typed, [&](char32_t c) {
        if (c >= notUtf8)
            utf8 = false;
        else
            appendUtf8(key, c);
    });
    // A byte that is not UTF-8 could, once white space between is gone, join its neighbours
    // into a character; such a name is no roster name.
    if (!utf8 || key.empty()) return std::nullopt;
    const auto it = roster.byName.find(key);
    if (it == roster.byName.end()) return std::nullopt;
    return it->second;
}

// One pass over the roster's keys. A key is skipped on its length alone when that puts it no
// nearer than the school's best key so far or the last of a full list; any other costs a
// substring search and, within two characters of length, a banded edit distance of five cells a
// row. Nothing is allocated but the typed name's characters and the list. 200 typed names
// against 5,000 schools (6,247 names and aliases) take about 25 ms on one core, some 20 ns a key.
std::vector<std::size_t> suggestSchools(const Roster& roster, std::string_view typed,
                                        std::size_t most) {
    const std::u32string t = schoolNameKey(typed);
    if (t.empty() || most == 0) return {};
    constexpr std::size_t none = std::string::npos;

    struct Near {
        std::size_t distance, school;
    };
    std::vector<Near> nearest;  // nearest first, ties in roster order
    nearest.reserve(std::min(most, roster.schools.size()) + 1);
    const auto bar = [&] { return nearest.size() < most ? none : nearest.back().distance; };
    std::size_t school = none, best = none;
    const auto settle = [&] {
        if (best >= bar()) return;
        const auto at =
            std::upper_bound(nearest.begin(), nearest.end(), best,
                             [](std::size_t d, const Near& n) { return d < n.distance; });
        nearest.insert(at, {best, school});
        if (nearest.size() > most) nearest.pop_back();
    };
    for (const Roster::Key& key : roster.keys) {
        if (key.school != school) {
            settle();
            school = key.school;
            best = none;
        }
        const std::u32string_view k(roster.keyText.data() + key.begin, key.length);
        // No edit distance is under the difference in length, and a name that holds the other
        // is exactly that far from it.
        const std::size_t apart = k.size() > t.size() ? k.size() - t.size() : t.size() - k.size();
        if (apart >= std::min(best, bar())) continue;
        if (k.size() >= t.size() ? k.find(t) != k.npos : t.find(k) != t.npos) {
            best = apart;
        } else if (apart <= maxEdits) {
            const std::size_t d = boundedDistance(t, k);
            if (d <= maxEdits) best = std::min(best, d);
        }
    }
    settle();

    std::vector<std::size_t> schools;
    for (const Near& n : nearest) schools.push_back(n.school);
    return schools;
}

}  // namespace netcheck::collector
