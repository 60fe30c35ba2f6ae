// Reading the roster of schools from its CSV file.
#include "rules/roster.h"

#include <algorithm>
#include <array>

#include "rules/setting_csv.h"
#include "rules/setting_file.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace netcheck::collector {
namespace {

constexpr std::array<std::string_view, 4> columnNames = {"学校编号", "学校名称", "片区", "别名"};
enum Column { idColumn, nameColumn, areaColumn, aliasColumn };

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

// A row's cells in one string, as many as the header's.
std::string joinedCells(const std::vector<std::string>& cells, std::size_t count) {
    std::string row;
    for (std::size_t i = 0; i < count; ++i) {
        if (i < cells.size()) row += cells[i];
        row += rosterCellEnd;
    }
    return row;
}

}  // namespace

std::vector<std::string_view> rosterCells(std::string_view row) {
    std::vector<std::string_view> cells;
    for (std::size_t start = 0, end; (end = row.find(rosterCellEnd, start)) != row.npos;
         start = end + 1)
        cells.push_back(row.substr(start, end - start));
    return cells;
}

std::optional<Roster> parseRoster(std::string_view bytes, std::string& error) {
    const auto table = readCsvTable(bytes, columnNames, error);
    if (!table) return std::nullopt;

    Roster roster;
    const std::size_t width = table->names().size();
    roster.header = joinedCells(table->names(), width);
    std::vector<int> lines;  // each school's, for the messages
    std::unordered_map<std::string, int> ids;
    for (auto row = table->rows.begin() + table->header + 1; row != table->rows.end(); ++row) {
        const std::string where = lineText(row->line);
        if (!csvRowFits(*table, *row, error)) return std::nullopt;
        if (blankRow(*row)) continue;
        const auto cell = [&](Column c) -> const std::string& { return csvCell(*table, *row, c); };
        for (const Column c : {idColumn, nameColumn, areaColumn}) {
            if (cell(c).find('\n') == std::string::npos) continue;
            error = where + csvCellName(*table, c) + " holds a line break";
            return std::nullopt;
        }
        // The dashboard and the gauges name the schools without a 片区 so; one named so too
        // would be counted twice.
        if (cell(areaColumn) == "未分片区") {
            error = where + "the 片区 \"未分片区\" is what schools without one are shown as; leave "
                            "the cell empty";
            return std::nullopt;
        }
        RosterSchool school{
            cell(idColumn), cell(nameColumn), cell(areaColumn), {}, joinedCells(row->cells, width)};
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

Roster scopedRoster(const Roster& roster, const std::vector<std::string>& areas) {
    Roster scoped;
    scoped.scoped = true;
    scoped.header = roster.header;
    constexpr std::size_t outside = static_cast<std::size_t>(-1);
    std::vector<std::size_t> renumbered(roster.schools.size(), outside);
    for (std::size_t i = 0; i < roster.schools.size(); ++i) {
        const RosterSchool& s = roster.schools[i];
        const std::string_view area = s.area.empty() ? std::string_view("未分片区") : s.area;
        if (std::find(areas.begin(), areas.end(), area) == areas.end()) continue;
        renumbered[i] = scoped.schools.size();
        scoped.schools.push_back(s);
    }
    for (const auto& [name, school] : roster.byName)
        if (renumbered[school] != outside) scoped.byName.emplace(name, renumbered[school]);
    for (const Roster::Key& key : roster.keys) {
        if (renumbered[key.school] == outside) continue;
        const std::size_t begin = scoped.keyText.size();
        scoped.keyText.append(roster.keyText, key.begin, key.length);
        scoped.keys.push_back({renumbered[key.school], begin, key.length});
    }
    return scoped;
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
