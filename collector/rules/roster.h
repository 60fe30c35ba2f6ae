// The district's roster of schools, and which roster school a typed school name means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::collector {

// A roster row's cells as the file gave them (trimmed, a line break inside a cell as LF), each
// ended by rosterCellEnd: a character no cell may hold, so that every row of a roster of
// hundreds of thousands stands in one text, and a cell is found in it by its offset alone. A
// row has as many cells as the header, empty ones added where the file's row was shorter.
inline constexpr char rosterCellEnd = '\x1f';
std::vector<std::string_view> rosterCells(std::string_view row);

// A name or alias of a roster school: where it stands in the roster's text, and the 32 bits
// that say which characters its normalised form holds (each character hashed to one bit), so
// that a lookup or a suggestion passes over most names without normalising them.
struct RosterName {
    std::uint32_t begin, length, signature;
};

// A school's aliases, as views of its roster's text.
class RosterAliases {
  public:
    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using reference = std::string_view;
        iterator() = default;
        iterator(const char* text, const RosterName* at) : text_(text), at_(at) {}
        std::string_view operator*() const { return {text_ + at_->begin, at_->length}; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) { return {text_, at_++}; }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

      private:
        const char* text_ = nullptr;
        const RosterName* at_ = nullptr;
    };
    RosterAliases() = default;
    RosterAliases(const char* text, const RosterName* first, std::size_t count)
        : text_(text), first_(first), count_(count) {}
    iterator begin() const { return {text_, first_}; }
    iterator end() const { return {text_, first_ + count_}; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string_view operator[](std::size_t i) const { return *iterator(text_, first_ + i); }

  private:
    const char* text_ = nullptr;
    const RosterName* first_ = nullptr;
    std::size_t count_ = 0;
};

// One school of a roster, as views of the roster's text: valid while the roster, a copy of it
// or a 片区's part of it (which all share the text) lives.
struct RosterSchool {
    std::string_view id, name, area;
    RosterAliases aliases;  // none that normalises as the name or an earlier alias
    std::string_view row;   // every cell of its row, extra columns included
};

// A roster's schools in the file's order. Their cells are held once, in one text of rows shared
// by every copy of the roster; a school is a few offsets into it, and a RosterSchool of views is
// made from them when one is asked for.
class RosterSchools {
  public:
    // Offsets into the text; `names` the school's first in names(), its name, then its aliases.
    struct Entry {
        std::uint32_t row, rowLength, id, area, names;
    };

    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = RosterSchool;
        using difference_type = std::ptrdiff_t;
        using reference = RosterSchool;
        struct pointer {
            RosterSchool school;
            const RosterSchool* operator->() const { return &school; }
        };
        iterator() = default;
        iterator(const RosterSchools* schools, std::size_t at) : schools_(schools), at_(at) {}
        RosterSchool operator*() const { return (*schools_)[at_]; }
        pointer operator->() const { return {**this}; }
        RosterSchool operator[](difference_type d) const { return *(*this + d); }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) { return {schools_, at_++}; }
        iterator& operator--() {
            --at_;
            return *this;
        }
        iterator operator--(int) { return {schools_, at_--}; }
        iterator& operator+=(difference_type d) {
            at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + d);
            return *this;
        }
        iterator& operator-=(difference_type d) { return *this += -d; }
        friend iterator operator+(iterator i, difference_type d) { return i += d; }
        friend iterator operator+(difference_type d, iterator i) { return i += d; }
        friend iterator operator-(iterator i, difference_type d) { return i -= d; }
        friend difference_type operator-(const iterator& a, const iterator& b) {
            return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }
        auto operator<=>(const iterator& other) const { return at_ <=> other.at_; }

      private:
        const RosterSchools* schools_ = nullptr;
        std::size_t at_ = 0;
    };

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    RosterSchool operator[](std::size_t school) const;
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

    // What the name matching reads: every name and alias, school by school, each with its
    // normalised length in code points (at most 255: 255 is that or more).
    const std::vector<RosterName>& names() const { return names_; }
    const std::vector<std::uint8_t>& nameLengths() const { return nameLengths_; }
    // The school's names: its name first, then its aliases, as indices into names().
    std::size_t firstName(std::size_t school) const { return entries_[school].names; }
    std::size_t endName(std::size_t school) const {
        return school + 1 < entries_.size() ? entries_[school + 1].names : names_.size();
    }
    std::string_view nameText(std::size_t name) const {
        return {text_->data() + names_[name].begin, names_[name].length};
    }

  private:
    friend struct RosterBuilder;
    std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
    std::vector<Entry> entries_;
    std::vector<RosterName> names_;
    std::vector<std::uint8_t> nameLengths_;
};

// Every normalised name and alias of a roster's schools, for matching typed names: an
// open-addressing table with linear probing, a slot for each name holding its school, and as
// many bits of the name's hash as the school's index leaves free, so that a probe seldom reads
// a name it does not hold. A third of the slots or more stay empty.
struct RosterNameIndex {
    std::vector<std::uint32_t> slots;  // 0: empty; else the hash's tag, then the school + 1
    unsigned indexBits = 0;            // of a slot, the low ones: the school's
};

// Every name and alias of a roster's schools by its normalised length and, within a length, by
// signature, each with a signature of its pairs of neighbouring characters: what a search for
// the names near a typed one reads in place of every name, so that a name is read only when
// its length and signatures let it be near. Made the first time it is asked for: for the whole
// roster after the start's read and each reload (readyToSuggest), for a 片区's part when her
// first view needs it.
struct RosterNearNames {
    struct Group {
        std::uint32_t signature, first;  // its names: names[first] up to the next group's first
    };
    std::vector<std::uint32_t> lengthGroups;  // [length] its first group; 257 of them
    std::vector<Group> groups;                // one past the last, its first the names' end
    std::vector<std::uint32_t> names;         // indices into the roster's names()
    std::vector<std::uint32_t> pairs;         // [i]: names[i]'s pairs' signature
    std::size_t longest = 0;                  // the longest normalised name, in code points
};

struct Roster {
    RosterSchools schools;   // in the file's order
    std::string header;      // the header row's cells, as a school's row holds them
    RosterNameIndex byName;  // normalised name or alias -> its school
    // Made when first searched; shared by the roster's copies, whose names are the same.
    struct Near {
        std::once_flag made;
        RosterNearNames names;
    };
    std::shared_ptr<Near> near = std::make_shared<Near>();
    // Some 片区's part of a roster (scopedRoster): a name that matches none of its schools is
    // another's, or nobody's, and not shown.
    bool scoped = false;
};

// A school name as compared: the full-width ASCII forms U+FF01..U+FF5E as their ASCII
// counterparts, no white space at all (Unicode's White_Space, and the zero-width U+200B and
// U+FEFF that copying and spreadsheets leave behind), ASCII letters in lower case. Bytes that
// are not UTF-8 are kept as they are.
std::string normaliseSchoolName(std::string_view name);

// The same as code points; a byte that is not UTF-8 becomes a value past every code point,
// equal to nothing but the same byte.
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

// Sorts the roster's names as suggestSchools searches them (what its first call does), so that
// the first search after a roster is read need not wait for it.
void readyToSuggest(const Roster& roster);

}  // namespace netcheck::collector
