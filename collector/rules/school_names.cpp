// School names as compared: normalised, matched to the roster's, and the roster's nearest
// names suggested for one that matches none.
#include <algorithm>
#include <array>
#include <cstddef>

#include "rules/roster.h"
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
