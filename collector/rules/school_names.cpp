// School names as compared: normalised, matched to the roster's, and the roster's nearest
// names suggested for one that matches none.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <mutex>
#include <tuple>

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

// FNV-1a, over a name's code points (or a text's bytes): where it starts, and one more.
constexpr std::uint64_t fnvBasis = 0xCBF29CE484222325u;
constexpr std::uint64_t fnvStep(std::uint64_t h, std::uint32_t c) {
    return (h ^ c) * 0x100000001B3u;
}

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
    std::uint64_t h = fnvBasis;
    if (characters) characters->clear();
    normalise(name, [&](char32_t c) {
        h = fnvStep(h, c);
        key.signature |= signatureBit(c);
        ++key.length;
        if (c >= notUtf8) key.utf8 = false;
        if (characters) characters->push_back(c);
    });
    key.hash = mixed(h);
    return key;
}

std::uint64_t bytesHash(std::string_view bytes) {
    std::uint64_t h = fnvBasis;
    for (const char c : bytes) h = fnvStep(h, static_cast<unsigned char>(c));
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

namespace {

// A bit for each pair of neighbouring characters a normalised name has.
std::uint32_t pairSignature(std::u32string_view key) {
    std::uint32_t signature = 0;
    for (std::size_t i = 1; i < key.size(); ++i)
        signature |= std::uint32_t{1} << (((static_cast<std::uint32_t>(key[i - 1]) * 0x9E3779B1u) ^
                                           (static_cast<std::uint32_t>(key[i]) * 0x85EBCA77u)) *
                                              0xC2B2AE3Du >>
                                          27);
    return signature;
}

RosterNearNames nearNamesOf(const RosterSchools& schools) {
    RosterNearNames near;
    const std::vector<RosterName>& names = schools.names();
    const std::vector<std::uint8_t>& lengths = schools.nameLengths();
    // By length, then each length's names by signature: a length's keys sorted in a copy
    // of their own, so that no sort reads the names' entries out of order.
    std::array<std::size_t, 257> starts{};
    for (const std::uint8_t l : lengths) ++starts[l + 1];
    for (std::size_t l = 1; l < starts.size(); ++l) starts[l] += starts[l - 1];
    near.names.resize(names.size());
    {
        std::array<std::size_t, 256> next;
        std::copy(starts.begin(), starts.end() - 1, next.begin());
        for (std::size_t n = 0; n < names.size(); ++n)
            near.names[next[lengths[n]]++] = static_cast<std::uint32_t>(n);
    }
    std::vector<std::uint64_t> keys;
    std::size_t largest = 0;
    for (std::size_t l = 0; l < 256; ++l) largest = std::max(largest, starts[l + 1] - starts[l]);
    keys.reserve(largest);
    for (std::size_t l = 0; l < 256; ++l) {
        keys.clear();
        for (std::size_t i = starts[l]; i < starts[l + 1]; ++i)
            keys.push_back(std::uint64_t{names[near.names[i]].signature} << 32 | near.names[i]);
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = starts[l]; i < starts[l + 1]; ++i)
            near.names[i] = static_cast<std::uint32_t>(keys[i - starts[l]]);
    }
    keys = {};
    near.lengthGroups.assign(257, 0);
    near.pairs.resize(names.size());
    std::u32string buffer;
    for (std::size_t i = 0; i < near.names.size(); ++i) {
        const std::uint32_t n = near.names[i];
        if (i == 0 || lengths[n] != lengths[near.names[i - 1]] ||
            names[n].signature != names[near.names[i - 1]].signature)
            near.groups.push_back({names[n].signature, static_cast<std::uint32_t>(i)});
        normaliseInto(schools.nameText(n), buffer);
        near.pairs[i] = pairSignature(buffer);
        near.longest = std::max(near.longest, buffer.size());
    }
    near.groups.push_back({0, static_cast<std::uint32_t>(near.names.size())});
    // Each length's first group, and for a length no name has the next length's.
    std::size_t g = 0;
    for (std::size_t length = 0; length <= 256; ++length) {
        while (g + 1 < near.groups.size() && lengths[near.names[near.groups[g].first]] < length)
            ++g;
        near.lengthGroups[length] = static_cast<std::uint32_t>(g);
    }
    return near;
}

const RosterNearNames& nearNames(const Roster& roster) {
    std::call_once(roster.near->made, [&] { roster.near->names = nearNamesOf(roster.schools); });
    return roster.near->names;
}

// The schools nearest a typed name so far, nearest first and ties in roster order, each once:
// at most `most` of them.
class Nearest {
  public:
    explicit Nearest(std::size_t most) : most_(most) { list_.reserve(most + 1); }

    // Whether school s at `distance` or more could still be among them.
    bool mayTake(std::size_t distance, std::size_t s) const {
        for (const Near& n : list_)
            if (n.school == s) return distance < n.distance;
        return list_.size() < most_ || std::pair{distance, s} < list_.back().key();
    }
    // Whether any school at `distance` or more could.
    bool mayTakeAny(std::size_t distance) const {
        return list_.size() < most_ || distance <= list_.back().distance;
    }
    // The farthest, when there are `most` of them.
    std::size_t lastSchool() const { return list_.back().school; }
    void offer(std::size_t distance, std::size_t s) {
        if (!mayTake(distance, s)) return;
        std::erase_if(list_, [&](const Near& n) { return n.school == s; });
        const Near added{distance, s};
        list_.insert(
            std::upper_bound(list_.begin(), list_.end(), added,
                             [](const Near& a, const Near& b) { return a.key() < b.key(); }),
            added);
        if (list_.size() > most_) list_.pop_back();
    }
    std::vector<std::size_t> schools() const {
        std::vector<std::size_t> found;
        for (const Near& n : list_) found.push_back(n.school);
        return found;
    }

  private:
    struct Near {
        std::size_t distance, school;
        std::pair<std::size_t, std::size_t> key() const { return {distance, school}; }
    };
    std::size_t most_;
    std::vector<Near> list_;
};

}  // namespace

void readyToSuggest(const Roster& roster) {
    nearNames(roster);
}

// Nearness is reached three ways, each read only where it could be:
// - a roster name held in the typed name is one of its substrings, each looked up in the table
//   of names as a typed name is;
// - a roster name that holds the typed name is at least as long, has every bit of its
//   signature and of its pairs' signature, and is as far from it as it is longer;
// - one within two edits is within two characters of its length and has at most two
//   characters the other lacks each way (an edit brings in one character at most, and a bit
//   one signature has and the other lacks is at least one character one lacks), and at most
//   four of the other's pairs of neighbouring characters.
// The last two read the names of a length, signature by signature (RosterNearNames), and
// normalise and compare a name only while it could still come among the nearest found so far:
// the substrings first, then the names within two of its length by their least distance, then
// the longer ones by length, until none could.
std::vector<std::size_t> suggestSchools(const Roster& roster, std::string_view typed,
                                        std::size_t most) {
    const std::u32string t = schoolNameKey(typed);
    if (t.empty() || most == 0 || roster.schools.empty()) return {};
    const RosterSchools& schools = roster.schools;
    const RosterNearNames& near = nearNames(roster);
    const std::size_t length = t.size();
    Nearest nearest(std::min(most, schools.size()));  // no more than there are

    for (std::size_t begin = 0; begin < length; ++begin) {
        NameKey key;
        std::uint64_t h = fnvBasis;  // as nameKey hashes
        for (std::size_t end = begin; end < length && end - begin < near.longest; ++end) {
            h = fnvStep(h, t[end]);
            key.signature |= signatureBit(t[end]);
            key.length = end - begin + 1;
            key.hash = mixed(h);
            const std::u32string_view piece(t.data() + begin, key.length);
            const auto found =
                probeNames(roster.byName, key.hash, [&](std::size_t s) {
                    for (std::size_t n = schools.firstName(s); n < schools.endName(s); ++n)
                        if (nameIs(schools, n, key, piece)) return true;
                    return false;
                }).second;
            if (found != static_cast<std::size_t>(-1)) nearest.offer(length - key.length, found);
        }
    }

    const auto schoolOf = [&](std::size_t n) {
        std::size_t low = 0, high = schools.size();  // the last school whose first name <= n
        while (high - low > 1) {
            const std::size_t mid = low + (high - low) / 2;
            (schools.firstName(mid) <= n ? low : high) = mid;
        }
        return low;
    };
    // Which of the roster's names could still bring their school in at `distance` or more:
    // those before the farthest school's (roster order breaks ties), all of them, or none.
    const auto below = [&](std::size_t distance) {
        if (nearest.mayTakeAny(distance + 1)) return schools.names().size();
        return nearest.mayTakeAny(distance) ? schools.firstName(nearest.lastSchool()) : 0;
    };
    const std::uint32_t typedSignature = nameSignature(t), typedPairs = pairSignature(t);
    // How many bits one signature has that the other lacks, the more of the two ways.
    const auto missing = [](std::uint32_t a, std::uint32_t b) {
        return static_cast<std::size_t>(std::max(std::popcount(a & ~b), std::popcount(b & ~a)));
    };
    // The least distance of the names of a length (255: that or more) and signature: as far as
    // they are longer when they may hold the typed name, else at least as many edits as the
    // characters one lacks of the other's.
    const auto leastOf = [&](std::size_t of, std::size_t apart, std::uint32_t signature) {
        const bool mayHold = of >= length && (typedSignature & ~signature) == 0;
        return mayHold ? apart : std::max(apart, missing(typedSignature, signature));
    };
    std::u32string k;  // the name being read, normalised
    // Reads the name at near.names[at], of stored length `of` and signature `signature`, unless
    // it is too far by its pairs of neighbouring characters as well: an edit takes at most two
    // of a name's pairs away and brings at most two in, and a name that holds another holds
    // its pairs.
    const auto read = [&](std::size_t at, std::size_t of, std::uint32_t signature) {
        const std::size_t n = near.names[at];
        std::size_t apart = of > length ? of - length : length - of;
        if (of == 255) {
            normaliseInto(schools.nameText(n), k);
            apart = k.size() > length ? k.size() - length : length - k.size();
        }
        const bool mayHold = (of == 255 ? k.size() : of) >= length &&
                             (typedSignature & ~signature) == 0 &&
                             (typedPairs & ~near.pairs[at]) == 0;
        const std::size_t edits = std::max({apart, missing(typedSignature, signature),
                                            (missing(typedPairs, near.pairs[at]) + 1) / 2});
        if (!mayHold && edits > maxEdits) return;
        if (n >= below(mayHold ? apart : edits)) return;
        if (of < 255) normaliseInto(schools.nameText(n), k);
        if (mayHold && k.find(t) != k.npos)
            nearest.offer(apart, schoolOf(n));
        else if (edits <= maxEdits)
            if (const std::size_t e = boundedDistance(t, k); e <= maxEdits)
                nearest.offer(e, schoolOf(n));
    };

    // Within two of its length, a least distance at a time. A distance's names are read in
    // roster order across their signatures (a heap of each signature's next name): the first
    // schools found are those ties keep, so the later names soon fall past them.
    struct Next {
        std::uint32_t name;
        std::uint32_t at, end, group;  // into near.names, and its group
    };
    const auto later = [](const Next& a, const Next& b) { return a.name > b.name; };
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // least distance, group
    for (std::size_t apart = 0; apart <= maxEdits; ++apart)
        for (const bool longer : {true, false}) {
            if (!longer && (apart == 0 || apart >= length)) continue;
            const std::size_t of = longer ? length + apart : length - apart;
            if (of >= 255) continue;
            for (std::size_t g = near.lengthGroups[of]; g < near.lengthGroups[of + 1]; ++g)
                if (const std::size_t least = leastOf(of, apart, near.groups[g].signature);
                    least <= maxEdits)
                    groups.emplace_back(least, g);
        }
    std::vector<Next> heap;
    for (std::size_t least = 0; least <= maxEdits && nearest.mayTakeAny(least); ++least) {
        heap.clear();
        for (const auto& [d, g] : groups)
            if (d == least)
                heap.push_back({near.names[near.groups[g].first], near.groups[g].first,
                                near.groups[g + 1].first, static_cast<std::uint32_t>(g)});
        std::make_heap(heap.begin(), heap.end(), later);
        while (!heap.empty() && heap.front().name < below(least)) {
            std::pop_heap(heap.begin(), heap.end(), later);
            Next& next = heap.back();
            const std::size_t of =
                schools.nameLengths()[next.name];  // the group's length, under 255
            read(next.at, of, near.groups[next.group].signature);
            if (++next.at == next.end) {
                heap.pop_back();
            } else {
                next.name = near.names[next.at];
                std::push_heap(heap.begin(), heap.end(), later);
            }
        }
    }
    // Longer names hold it or are no nearer, the nearest lengths first.
    for (std::size_t apart = maxEdits + 1;
         length + apart < 255 && length + apart <= near.longest && nearest.mayTakeAny(apart);
         ++apart)
        for (std::size_t g = near.lengthGroups[length + apart];
             g < near.lengthGroups[length + apart + 1]; ++g)
            if ((typedSignature & ~near.groups[g].signature) == 0)
                for (std::size_t at = near.groups[g].first;
                     at < near.groups[g + 1].first && near.names[at] < below(apart); ++at)
                    read(at, length + apart, near.groups[g].signature);
    // Names of 255 characters or more, each by its own length.
    for (std::size_t g = near.lengthGroups[255]; g < near.lengthGroups[256]; ++g)
        for (std::size_t at = near.groups[g].first; at < near.groups[g + 1].first; ++at)
            read(at, 255, near.groups[g].signature);
    return nearest.schools();
}

}  // namespace netcheck::collector
