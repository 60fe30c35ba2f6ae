// The filters of the dashboard's views: which of them a view takes, and whether a query's
// values are among each one's values.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/roster.h"
#include "rules/rounds.h"

namespace netcheck::collector {

enum class ViewFilter { school, flag, area, status, order, page, round, change };
// Each filter's name in a query, in the order of ViewFilter.
inline constexpr std::array<std::string_view, 8> viewFilterNames = {
    "school", "flag", "area", "status", "order", "page", "round", "change"};

// The filters a view takes.
struct ViewFilters {
    unsigned bits = 0;
    constexpr ViewFilters(std::initializer_list<ViewFilter> filters) {
        for (const ViewFilter f : filters) bits |= 1u << static_cast<unsigned>(f);
    }
    constexpr bool has(ViewFilter f) const { return (bits >> static_cast<unsigned>(f)) & 1u; }
};

// What a query's filters are checked against: the roster the viewer reads by (a 片区 head's
// part of it; none without a roster), the district's rounds (none without rounds), and whether
// the view covers one round (the round named, or the current one by default).
struct FilterContext {
    const Roster* roster = nullptr;
    const std::vector<Round>* rounds = nullptr;
    bool inRound = false;
};

// Why a query is refused (a short text that names the filter), or none. An empty value is no
// filter, taken by any view; a value is refused for a filter the view does not take, and for
// one that is none of the filter's values here: school= that is not UTF-8; flag= that names
// no flag; area= without a roster, or naming none of its 片区 (a 片区 head's roster holds
// hers alone); status= other than reported and missing, and in a round on_time and late;
// order= other than newest and oldest; page= that is not a number from 1; round= other than
// "all" and a round's name; change= other than new, fixed and persisting, or outside a round.
// round= is checked first, as what the others may take depends on it.
std::optional<std::string> filterRefusal(std::string_view query, ViewFilters takes,
                                         const FilterContext& context);

}  // namespace netcheck::collector
