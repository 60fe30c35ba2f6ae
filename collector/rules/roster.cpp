// Reading the roster of schools from its CSV file.
#include "rules/roster.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "rules/roster_keys.h"
#include "rules/setting_csv.h"
#include "rules/setting_file.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace netcheck::collector {
namespace {

constexpr std::array<std::string_view, 4> columnNames = {"学校编号", "学校名称", "片区", "别名"};
enum Column { idColumn, nameColumn, areaColumn, aliasColumn };
constexpr std::size_t none = static_cast<std::size_t>(-1);
constexpr std::string_view noArea = "未分片区";

// The cell that starts at `begin` in a text of rows, up to its rosterCellEnd.
std::string_view cellAt(const std::string& text, std::uint32_t begin) {
    const char* from = text.data() + begin;
    const auto* end =
        static_cast<const char*>(std::memchr(from, rosterCellEnd, text.size() - begin));
    return {from, static_cast<std::size_t>(end - from)};
}

// Calls take(piece) with each alias of a cell, trimmed, empty ones left out.
template <typename Take>
void splitAliases(std::string_view cell, Take take) {
    std::size_t start = 0;
    for (std::size_t at = 0; at <= cell.size();) {
        const Utf8Char c = at < cell.size() ? decodeUtf8(cell, at) : Utf8Char{U';', 0, true};
        if (c.codePoint == U'；' || c.codePoint == U';' || c.codePoint == U'、' ||
            c.codePoint == U'|' || c.codePoint == U'\n') {
            const std::string_view piece = trimWhiteSpace(cell.substr(start, at - start));
            if (!piece.empty()) take(piece);
            if (at == cell.size()) break;
            start = at + c.length;
        }
        at += c.length;
    }
}

// Upper bounds of a text's rows and of its names and aliases (a row's name and first alias,
// and one more at each alias separator but a quoted line break), so that a roster's arrays are
// allocated once.
struct Counts {
    std::size_t rows, names;
};

Counts countsOf(std::string_view text) {
    std::size_t breaks = 0, separators = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '\n':
                ++breaks;
                break;
            case ';':
            case '|':
                ++separators;
                break;
            case '\xEF':
                separators += text.substr(i, 3) == "；";
                break;
            case '\xE3':
                separators += text.substr(i, 3) == "、";
                break;
            default:
                break;
        }
    }
    return {breaks + 1, 2 * (breaks + 1) + separators};
}

// A vector's spare room given back when it is more than an eighth of what it holds.
template <typename T>
void fit(std::vector<T>& v) {
    if (v.capacity() - v.size() > v.size() / 8) v.shrink_to_fit();
}

}  // namespace

// Reads a roster's rows into their compact form, one row at a time. The checks that compare a
// school with those before it (its id, its names) wait for finish(), which makes the tables for
// them once the number of schools and names is known, so that no table is grown on the way.
struct RosterBuilder {
    std::vector<std::string> headerCells;
    std::vector<std::string_view> header;  // of headerCells
    std::vector<std::size_t> columns;      // each of columnNames' cell
    std::string text;                      // every school's row
    RosterSchools schools;                 // its text still in `text`
    std::vector<int> lines;                // each school's, for the messages
    std::vector<std::size_t> begins;       // a row's cells in `text`

    // Room for the rows of `csv` and their names.
    void reserve(std::string_view csv);
    // Takes a row below the header: false with `error` when it is refused on its own.
    bool add(const std::vector<std::string_view>& cells, int line, std::string& error);
    // The roster of the rows taken: none, with `error`, when an id is given twice or a name or
    // alias is also another school's.
    bool finish(Roster& roster, std::string& error);
    static Roster scoped(const Roster& roster, const std::vector<std::string>& areas);
};

void RosterBuilder::reserve(std::string_view csv) {
    text.reserve(csv.size() + csv.size() / 4);
    const Counts counts = countsOf(csv);
    schools.entries_.reserve(counts.rows);
    lines.reserve(counts.rows);
    schools.names_.reserve(counts.names);
}

bool RosterBuilder::add(const std::vector<std::string_view>& cells, int line, std::string& error) {
    if (!csvCellsFit(cells, header, line, error)) return false;
    if (blankCells(cells)) return true;
    const auto cell = [&](Column c) {
        const std::size_t at = columns[c];
        return at < cells.size() ? cells[at] : std::string_view();
    };
    for (const Column c : {idColumn, nameColumn, areaColumn}) {
        if (cell(c).find('\n') == std::string_view::npos) continue;
        error = lineText(line) + csvCellNameAt(header, columns[c]) + " holds a line break";
        return false;
    }
    // The dashboard and the gauges name the schools without a 片区 so; one named so too
    // would be counted twice.
    if (cell(areaColumn) == noArea) {
        error =
            lineText(line) +
            "the 片区 \"未分片区\" is what schools without one are shown as; leave the cell empty";
        return false;
    }
    if (cell(idColumn).empty() || normalisesToNothing(cell(nameColumn))) {
        error = lineText(line) + (cell(idColumn).empty() ? "the id is empty" : "the name is empty");
        return false;
    }
    std::size_t width = header.size(), rowSize = width;
    for (std::size_t i = 0; i < width && i < cells.size(); ++i) rowSize += cells[i].size();
    if (text.size() + rowSize > std::numeric_limits<std::uint32_t>::max()) {
        error = lineText(line) + "the roster is larger than 4 GiB";
        return false;
    }
    const auto offset = [](std::size_t at) { return static_cast<std::uint32_t>(at); };
    const std::size_t row = text.size();
    begins.clear();
    for (std::size_t i = 0; i < width; ++i) {
        begins.push_back(text.size());
        if (i < cells.size()) text += cells[i];
        text += rosterCellEnd;
    }
    schools.entries_.push_back(
        {offset(row), offset(text.size() - row), offset(begins[columns[idColumn]]),
         offset(begins[columns[areaColumn]]), offset(schools.names_.size())});
    // Each name's key is taken once, by finish(), which leaves out an alias of nothing.
    const auto addName = [&](std::size_t begin, std::size_t length) {
        schools.names_.push_back({offset(begin), offset(length), 0});
    };
    addName(begins[columns[nameColumn]], cell(nameColumn).size());
    const std::size_t aliasBegin = begins[columns[aliasColumn]];
    const std::string_view aliases(text.data() + aliasBegin, cell(aliasColumn).size());
    splitAliases(aliases, [&](std::string_view alias) {
        addName(aliasBegin + static_cast<std::size_t>(alias.data() - aliases.data()), alias.size());
    });
    lines.push_back(line);
    return true;
}

bool RosterBuilder::finish(Roster& roster, std::string& error) {
    std::vector<RosterSchools::Entry>& entries = schools.entries_;
    std::vector<RosterName>& names = schools.names_;
    std::vector<std::uint8_t>& lengths = schools.nameLengths_;
    schools.text_ = std::make_shared<const std::string>(std::move(text));
    const std::string& rows = *schools.text_;
    const std::size_t count = entries.size();
    lengths.reserve(names.size());

    RosterNameIndex ids = emptyNameIndex(count, count);
    RosterNameIndex byName = emptyNameIndex(count, names.size());
    std::u32string characters;
    std::size_t kept = 0;  // names that are no earlier name of their school, moved to the front
    for (std::size_t i = 0; i < count; ++i) {
        RosterSchools::Entry& entry = entries[i];
        const std::string_view id = cellAt(rows, entry.id);
        const std::uint64_t idHash = bytesHash(id);
        const auto [idSlot, sameId] = probeNames(
            ids, idHash, [&](std::size_t s) { return cellAt(rows, entries[s].id) == id; });
        if (sameId != none) {
            error = lineText(lines[i]) + "the id \"" + std::string(id) + "\" is given twice";
            return false;
        }
        insertName(ids, idSlot, idHash, i);

        const std::size_t first = entry.names,
                          last = i + 1 < count ? entries[i + 1].names : names.size();
        entry.names = static_cast<std::uint32_t>(kept);
        for (std::size_t n = first; n < last; ++n) {
            RosterName name = names[n];
            const std::string_view given(rows.data() + name.begin, name.length);
            const NameKey key = nameKey(given, &characters);
            if (key.length == 0) continue;  // an alias of nothing but white space
            name.signature = key.signature;
            const auto holds = [&](std::size_t s) {
                // The school's names so far: all of them for an earlier school.
                const std::size_t from = entries[s].names,
                                  to = s == i ? kept : entries[s + 1].names;
                for (std::size_t m = from; m < to; ++m)
                    if (nameIs(schools, m, key, characters)) return true;
                return false;
            };
            const auto [slot, school] = probeNames(byName, key.hash, holds);
            if (school == i) continue;  // an alias that is its own school's name, or given twice
            if (school != none) {
                error = lineText(lines[i]) + (n == first ? "the name" : "the alias") + " \"" +
                        std::string(given) + "\" is also a name of \"" +
                        std::string(schools.nameText(entries[school].names)) + "\" (line " +
                        std::to_string(lines[school]) + ")";
                return false;
            }
            insertName(byName, slot, key.hash, i);
            names[kept] = name;
            lengths.push_back(storedLength(key.length));
            ++kept;
        }
    }
    names.resize(kept);
    lengths.resize(kept);
    fit(entries);
    fit(names);
    fit(lengths);

    for (const std::string& cell : headerCells) {
        roster.header += cell;
        roster.header += rosterCellEnd;
    }
    roster.schools = std::move(schools);
    roster.byName = std::move(byName);
    return true;
}

RosterSchool RosterSchools::operator[](std::size_t school) const {
    const Entry& e = entries_[school];
    const std::string& text = *text_;
    const std::size_t first = e.names, last = endName(school);
    return {cellAt(text, e.id), nameText(first), cellAt(text, e.area),
            RosterAliases(text.data(), names_.data() + first + 1, last - first - 1),
            std::string_view(text.data() + e.row, e.rowLength)};
}

std::vector<std::string_view> rosterCells(std::string_view row) {
    std::vector<std::string_view> cells;
    for (std::size_t start = 0, end; (end = row.find(rosterCellEnd, start)) != row.npos;
         start = end + 1)
        cells.push_back(row.substr(start, end - start));
    return cells;
}

std::optional<Roster> parseRoster(std::string_view bytes, std::string& error) {
    std::string converted;
    const auto text = settingText(bytes, converted, error);
    if (!text) return std::nullopt;

    // Every row is read, for a quote left open anywhere is refused before anything else; after
    // the first refusal of a row (or of the header) the rows are read and no more.
    CsvReader reader(*text);
    RosterBuilder builder;
    builder.reserve(*text);
    bool headerSeen = false, headerRefused = false, rowRefused = false;
    std::string refusal;
    while (reader.next(error)) {
        if (headerRefused || rowRefused) continue;
        const std::vector<std::string_view>& cells = reader.cells();
        if (!headerSeen) {
            if (blankCells(cells)) continue;
            headerSeen = true;
            builder.headerCells.assign(cells.begin(), cells.end());
            builder.header.assign(builder.headerCells.begin(), builder.headerCells.end());
            auto columns = csvColumns(builder.header, reader.line(), columnNames, refusal);
            headerRefused = !columns;
            if (columns) builder.columns = std::move(*columns);
            continue;
        }
        rowRefused = !builder.add(cells, reader.line(), refusal);
    }
    if (reader.failed()) return std::nullopt;
    if (!headerSeen) {
        csvColumns({}, 1, columnNames, error);
        return std::nullopt;
    }
    if (headerRefused) {
        error = refusal;
        return std::nullopt;
    }
    // The schools before a refused row may refuse one another first.
    Roster roster;
    if (!builder.finish(roster, error)) return std::nullopt;
    if (rowRefused) {
        error = refusal;
        return std::nullopt;
    }
    return roster;
}

Roster RosterBuilder::scoped(const Roster& roster, const std::vector<std::string>& areas) {
    Roster scoped;
    scoped.scoped = true;
    scoped.header = roster.header;
    const RosterSchools& from = roster.schools;
    RosterSchools& to = scoped.schools;
    to.text_ = from.text_;  // shared, not copied
    const std::string& rows = *from.text_;
    std::vector<bool> in(from.size());
    std::size_t schools = 0, names = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        const std::string_view area = cellAt(rows, from.entries_[i].area);
        in[i] = std::find(areas.begin(), areas.end(), area.empty() ? noArea : area) != areas.end();
        if (!in[i]) continue;
        ++schools;
        names += from.endName(i) - from.firstName(i);
    }
    to.entries_.reserve(schools);
    to.names_.reserve(names);
    to.nameLengths_.reserve(names);
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (!in[i]) continue;
        RosterSchools::Entry entry = from.entries_[i];
        entry.names = static_cast<std::uint32_t>(to.names_.size());
        to.entries_.push_back(entry);
        for (std::size_t n = from.firstName(i); n < from.endName(i); ++n) {
            to.names_.push_back(from.names_[n]);
            to.nameLengths_.push_back(from.nameLengths_[n]);
        }
    }
    // The names are another's already: a probe ends at an empty slot every time.
    scoped.byName = emptyNameIndex(schools, names);
    for (std::size_t s = 0; s < to.size(); ++s) {
        for (std::size_t n = to.firstName(s); n < to.endName(s); ++n) {
            const std::uint64_t hash = nameKey(to.nameText(n)).hash;
            const auto [slot, found] =
                probeNames(scoped.byName, hash, [](std::size_t) { return false; });
            insertName(scoped.byName, slot, hash, s);
        }
    }
    return scoped;
}

Roster scopedRoster(const Roster& roster, const std::vector<std::string>& areas) {
    return RosterBuilder::scoped(roster, areas);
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
