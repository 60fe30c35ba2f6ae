// How the roster's names are keyed and found: a normalised name's hash, signature and length,
// taken in one pass over its characters, and the probe of the roster's table of names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "rules/roster.h"

namespace netcheck::collector {

// Of a name once normalised (normaliseSchoolName).
struct NameKey {
    std::uint64_t hash = 0;
    std::uint32_t signature = 0;  // as RosterName::signature
    std::size_t length = 0;       // in code points
    bool utf8 = true;             // every byte was part of a UTF-8 character
};

// The key of `name`; its normalised code points into `characters` when given.
NameKey nameKey(std::string_view name, std::u32string* characters = nullptr);

// A hash of bytes as they are, with the same mixing as a name key's.
std::uint64_t bytesHash(std::string_view bytes);

// The signature of a name already normalised to code points.
std::uint32_t nameSignature(std::u32string_view key);

// The normalised code points of `name`, in place of what `out` held.
void normaliseInto(std::string_view name, std::u32string& out);

// Whether `name` normalises to nothing, read only as far as its first character that stays.
bool normalisesToNothing(std::string_view name);

// Whether `name` normalises to `key`, read without a copy.
bool normalisesTo(std::string_view name, std::u32string_view key);

// What RosterSchools::nameLengths holds for a normalised length.
inline std::uint8_t storedLength(std::size_t length) {
    return static_cast<std::uint8_t>(length < 255 ? length : 255);
}

// Whether the roster name `name` (an index into schools.names()) normalises to `characters`,
// whose key is `key`: its length and signature first, its text only when they agree.
inline bool nameIs(const RosterSchools& schools, std::size_t name, const NameKey& key,
                   std::u32string_view characters) {
    return schools.nameLengths()[name] == storedLength(key.length) &&
           schools.names()[name].signature == key.signature &&
           normalisesTo(schools.nameText(name), characters);
}

// A table of `schools` schools' names, none in it yet, sized so that at most two slots in
// three are taken once every one of `names` names is in it.
RosterNameIndex emptyNameIndex(std::size_t schools, std::size_t names);

// The probe for `hash`: calls `holds(school)` for each slot of that hash's tag until it is
// true (the school found) or an empty slot is reached (no school, npos). The slot where the
// probe stopped is where insertName puts a school that was not found.
template <typename Holds>
std::pair<std::size_t, std::size_t> probeNames(const RosterNameIndex& index, std::uint64_t hash,
                                               Holds holds) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    const std::size_t size = index.slots.size();
    if (size == 0) return {0, none};
    const unsigned tagBits = 32 - index.indexBits;
    const std::uint32_t tag =
        tagBits == 0 ? 0 : static_cast<std::uint32_t>(hash) & ((std::uint32_t{1} << tagBits) - 1);
    const std::uint32_t indexMask =
        index.indexBits == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << index.indexBits) - 1;
    std::size_t slot = static_cast<std::size_t>(((hash >> 32) * size) >> 32);
    for (;;) {
        const std::uint32_t value = index.slots[slot];
        if (value == 0) return {slot, none};
        if ((tagBits == 0 || value >> index.indexBits == tag) && holds((value & indexMask) - 1))
            return {slot, (value & indexMask) - 1};
        if (++slot == size) slot = 0;
    }
}

// Puts `school` in the empty slot `slot` that a probe for `hash` stopped at.
void insertName(RosterNameIndex& index, std::size_t slot, std::uint64_t hash, std::size_t school);

}  // namespace netcheck::collector
