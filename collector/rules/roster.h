// The district's roster of schools, and which roster school a typed school name means.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace netcheck::collector {

// A roster row's cells as the file gave them (trimmed, a line break inside a cell as LF), one
// string a row with each cell ended by rosterCellEnd: a character no cell may hold, so that a
// roster of tens of thousands of rows keeps one allocation a row. A row has as many cells as
// the header, empty ones added where the file's row was shorter.
inline constexpr char rosterCellEnd = '\x1f';
std::vector<std::string_view> rosterCells(std::string_view row);

struct RosterSchool {
    std::string id, name, area;
    std::vector<std::string> aliases;  // none that normalises as the name or an earlier alias
    std::string row;                   // every cell of its row, extra columns included
};

struct Roster {
    std::vector<RosterSchool> schools;  // in the file's order
    std::string header;                 // the header row's cells, as a school's row holds them
    std::unordered_map<std::string, std::size_t> byName;  // normalised name or alias -> school
    // Every normalised name and alias as code points, a school's name first, in roster order,
    // all in one buffer so that a suggestion walks memory once.
    struct Key {
        std::size_t school, begin, length;  // begin and length in code points of keyText
    };
    std::vector<Key> keys;
    std::u32string keyText;
    // Some 片区's part of a roster (scopedRoster): a name that matches none of its schools is
    // another's, or nobody's, and not shown.
    bool scoped = false;
};

// A school name as compared: the full-width ASCII forms U+FF01..U+FF5E as their ASCII
// counterparts, no white space at all (Unicode's White_Space, and the zero-width U+200B and
// U+FEFF that copying and spreadsheets leave behind), ASCII letters in lower case. Bytes that
// are not UTF-8 are kept as they are.
std::string normaliseSchoolName(std::string_view name);

// The same as code points, as Roster::keyText holds names; a byte that is not UTF-8 becomes a
// value past every code point, equal to nothing but the same byte.
std::u32string schoolNameKey(std::string_view name);

// Whether a name or alias of the roster's school `school` holds `key` (a schoolNameKey).
bool schoolNamesHold(const Roster& roster, std::size_t school, std::u32string_view key);

// The roster from a CSV file as a spreadsheet writes it: UTF-8 (with or without a byte order
// mark) or, when the bytes are not UTF-8, GB18030. The first row that is not blank names the
// columns 学校编号 (id), 学校名称 (name), 片区 (area) and 别名 (aliases), in any order, each once;
// other columns are kept but not read. Rows end with LF or CRLF; a cell may be quoted, with commas,
// line breaks and doubled quotes inside; cells are trimmed of white space; blank rows are skipped;
// a row with fewer cells than the header has empty ones. Aliases are separated by "；", ";",
// "、", "|" or a line break; empty ones are skipped.
//
// None, with `error` beginning "line N: " (the line a row starts on), when the text is neither
// UTF-8 nor GB18030, or not UTF-8 after a UTF-8 byte order mark; a column is missing or given
// twice; a quote is not closed, or a quoted cell goes on after its closing quote; a cell holds a
// control character (C0 but tab and line breaks, or DEL); the id, name or area holds a line
// break; a row has a non-empty cell past the header's last; an id or name is empty (a name that
// normalises to nothing is empty); an id is given twice; a name or alias normalises the same as
// a name or alias of another school. An alias that is its own school's name, or given twice for
// one school, is kept once. A file with a header and no schools is an empty roster. The header
// and each school's row are kept whole, the other columns' cells too, for the exports that
// give the roster's rows back.
std::optional<Roster> parseRoster(std::string_view bytes, std::string& error);

// The same, read from a file; `error` begins with the file's name.
std::optional<Roster> readRoster(const std::string& path, std::string& error);

// The schools of some 片区 (by name; "未分片区" for those without one) as a roster of their own,
// in the roster's order: a typed name is matched to one of them exactly when the whole roster
// matches it to that school, and a name of any other school is matched to none.
Roster scopedRoster(const Roster& roster, const std::vector<std::string>& areas);

// The school whose name or alias the typed name is, once both are normalised; nothing nearer.
std::optional<std::size_t> matchSchool(const Roster& roster, std::string_view typed);

// At most `most` schools a typed name may have meant, nearest first: those with a name or alias
// that holds the normalised typed name, is held in it, or is within two edits (insertions,
// deletions, substitutions of code points) of it. Nearness is the edit distance to the school's
// nearest name, ties in roster order; a name that matches comes first at distance 0. An empty
// normalised name suggests nothing.
std::vector<std::size_t> suggestSchools(const Roster& roster, std::string_view typed,
                                        std::size_t most = 3);

}  // namespace netcheck::collector
