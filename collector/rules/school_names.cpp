// School names as compared: normalised, matched to the roster's, and the roster's nearest
// names suggested for one that matches none.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "rules/roster.h"
#include "rules/roster_keys.h"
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

constexpr std::size_t maxEdits = 2;

// The bit of a normalised character in a name's signature.
std::uint32_t signatureBit(char32_t c) {
    return std::uint32_t{1} << ((static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> 27);
}

// The finish of MurmurHash3's 64-bit hash: every bit of the input moves every bit of the output,
// which the table's slot (the high half) and tag (the low half) both need.
std::uint64_t mixed(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    return h ^ (h >> 33);
}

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

NameKey nameKey(std::string_view name, std::u32string* characters) {
    NameKey key;
    std::uint64_t h = 0xCBF29CE484222325u;  // FNV-1a over the code points
    if (characters) characters->clear();
    normalise(name, [&](char32_t c) {
        h = (h ^ c) * 0x100000001B3u;
        key.signature |= signatureBit(c);
        ++key.length;
        if (c >= notUtf8) key.utf8 = false;
        if (characters) characters->push_back(c);
    });
    key.hash = mixed(h);
    return key;
}

std::uint64_t bytesHash(std::string_view bytes) {
    std::uint64_t h = 0xCBF29CE484222325u;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
    return mixed(h);
}

std::uint32_t nameSignature(std::u32string_view key) {
    std::uint32_t signature = 0;
    for (const char32_t c : key) signature |= signatureBit(c);
    return signature;
}

void normaliseInto(std::string_view name, std::u32string& out) {
    out.clear();
    normalise(name, [&](char32_t c) { out.push_back(c); });
}

bool normalisesToNothing(std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        const Utf8Char c = decodeUtf8(name, at);
        if (!c.valid) return false;
        if (!isWhiteSpace(c.codePoint) && c.codePoint != U'\u200B' && c.codePoint != U'\uFEFF')
            return false;
        at += c.length;
    }
    return true;
}

bool normalisesTo(std::string_view name, std::u32string_view key) {
    std::size_t at = 0;
    bool same = true;
    normalise(name, [&](char32_t c) {
        same = same && at < key.size() && key[at] == c;
        ++at;
    });
    return same && at == key.size();
}

RosterNameIndex emptyNameIndex(std::size_t schools, std::size_t names) {
    RosterNameIndex index;
    index.indexBits = static_cast<unsigned>(std::max<std::size_t>(1, std::bit_width(schools)));
    if (names > 0) index.slots.assign(names + names / 2 + 1, 0);
    return index;
}

void insertName(RosterNameIndex& index, std::size_t slot, std::uint64_t hash, std::size_t school) {
    const unsigned tagBits = 32 - index.indexBits;
    const std::uint32_t tag =
        tagBits == 0 ? 0 : static_cast<std::uint32_t>(hash) & ((std::uint32_t{1} << tagBits) - 1);
    index.slots[slot] = static_cast<std::uint32_t>((tagBits == 0 ? 0 : tag << index.indexBits) |
                                                   static_cast<std::uint32_t>(school + 1));
}

bool schoolNamesHold(const Roster& roster, std::size_t school, std::u32string_view key) {
    const RosterSchools& schools = roster.schools;
    const std::uint32_t signature = nameSignature(key);
    thread_local std::u32string name;
    for (std::size_t n = schools.firstName(school); n < schools.endName(school); ++n) {
        // A name holds none of the key's characters that its signature lacks.
        if ((signature & ~schools.names()[n].signature) != 0) continue;
        if (schools.nameLengths()[n] < 255 && schools.nameLengths()[n] < key.size()) continue;
        normaliseInto(schools.nameText(n), name);
        if (name.find(key) != std::u32string::npos) return true;
    }
    return false;
}

std::optional<std::size_t> matchSchool(const Roster& roster, std::string_view typed) {
    thread_local std::u32string characters;
    const NameKey key = nameKey(typed, &characters);
    // A byte that is not UTF-8 could, once white space between is gone, join its neighbours
    // into a character; such a name is no roster name.
    if (!key.utf8 || key.length == 0) return std::nullopt;
    const RosterSchools& schools = roster.schools;
    const auto [slot, school] = probeNames(roster.byName, key.hash, [&](std::size_t s) {
        for (std::size_t n = schools.firstName(s); n < schools.endName(s); ++n)
            if (nameIs(schools, n, key, characters)) return true;
        return false;
    });
    if (school == static_cast<std::size_t>(-1)) return std::nullopt;
    return school;
}

// One pass over the roster's names, school by school. A name is skipped on its length alone
// when that puts it no nearer than the school's best name so far or the last of a full list,
// and on its signature when each of the two has a character the other lacks (so neither holds
// the other) and they are more than two edits apart for certain: more than two characters of
// one missing from the other (an edit brings in one character at most, and the distance is the
// same both ways), or lengths more than two apart. Any other is normalised (into one buffer)
// and costs a substring search and, within two characters of length, a banded edit distance of
// five cells a row. Nothing is allocated but the typed name's characters, that buffer and the
// list.
std::vector<std::size_t> suggestSchools(const Roster& roster, std::string_view typed,
                                        std::size_t most) {
    const std::u32string t = schoolNameKey(typed);
    if (t.empty() || most == 0) return {};
    constexpr std::size_t none = std::string::npos;
    const std::uint32_t typedSignature = nameSignature(t);
    const RosterSchools& schools = roster.schools;
    const std::vector<RosterName>& names = schools.names();
    const std::vector<std::uint8_t>& lengths = schools.nameLengths();

    struct Near {
        std::size_t distance, school;
    };
    std::vector<Near> nearest;  // nearest first, ties in roster order
    nearest.reserve(std::min(most, schools.size()) + 1);
    const auto bar = [&] { return nearest.size() < most ? none : nearest.back().distance; };
    std::u32string k;
    for (std::size_t school = 0; school < schools.size(); ++school) {
        std::size_t best = none;
        const std::size_t last = schools.endName(school);
        for (std::size_t n = schools.firstName(school); n < last; ++n) {
            std::size_t length = lengths[n];
            bool normalised = false;
            if (length == 255) {
                normaliseInto(schools.nameText(n), k);
                length = k.size();
                normalised = true;
            }
            // No edit distance is under the difference in length, and a name that holds the
            // other is exactly that far from it.
            const std::size_t apart = length > t.size() ? length - t.size() : t.size() - length;
            if (apart >= std::min(best, bar())) continue;
            // Bits one name has and the other lacks are characters one has and the other lacks.
            const std::uint32_t onlyTyped = typedSignature & ~names[n].signature,
                                onlyName = names[n].signature & ~typedSignature;
            const bool mayHold = onlyTyped == 0 || onlyName == 0;
            const bool mayBeNear = apart <= maxEdits &&
                                   std::popcount(onlyTyped) <= static_cast<int>(maxEdits) &&
                                   std::popcount(onlyName) <= static_cast<int>(maxEdits);
            if (!mayHold && !mayBeNear) continue;
            if (!normalised) normaliseInto(schools.nameText(n), k);
            if (k.size() >= t.size() ? k.find(t) != k.npos : t.find(k) != t.npos) {
                best = apart;
            } else if (apart <= maxEdits) {
                const std::size_t d = boundedDistance(t, k);
                if (d <= maxEdits) best = std::min(best, d);
            }
        }
        if (best >= bar()) continue;
        const auto at =
            std::upper_bound(nearest.begin(), nearest.end(), best,
                             [](std::size_t d, const Near& n) { return d < n.distance; });
        nearest.insert(at, {best, school});
        if (nearest.size() > most) nearest.pop_back();
    }

    std::vector<std::size_t> found;
    for (const Near& n : nearest) found.push_back(n.school);
    return found;
}

}  // namespace netcheck::collector
