/*
 * Checks a query against the filters a view takes and gives the text of the first refusal, or
 * none. The entry point walks the filters in a fixed order, reads each value out of the query and
 * tests it against the roster, rounds and flags of the context; the refusal text is chosen only
 * once a value has failed. The test and the texts are separate switches over the same enum, so a
 * new filter needs a case in both and a place in the walk.
 */
#include "view_filters.h"

#include <algorithm>

#include "http/message.h"
#include "rules/flags.h"
#include "rules/roster_tally.h"
#include "rules/round_tally.h"
#include "text/utf8.h"

namespace netcheck::collector {
namespace {

std::optional<std::string> badValue(ViewFilter filter, bool inRound) {
    switch (filter) {
        case ViewFilter::school:
            return "学校名称（school）不是有效的文本。";
        case ViewFilter::flag:
            return "没有这个问题（flag）。";
        case ViewFilter::area:
            return "名册中没有这个片区（area）。";
        case ViewFilter::status:
            return inRound ? "没有这个上报状态（status）。"
                           : "没有这个上报状态（status）；按时、逾期只在某一轮次中。";
        case ViewFilter::order:
            return "排序（order）只能是 newest 或 oldest。";
        case ViewFilter::page:
            return "页码（page）无效。";
        case ViewFilter::round:
            return "没有这个轮次（round）。";
        case ViewFilter::change:
            return inRound ? "没有这个变化（change）。"
                           : "不在某一轮次中，没有上一轮可比（change）。";
    }
    return std::nullopt;
}

bool known(ViewFilter filter, const std::string& value, const FilterContext& c) {
    switch (filter) {
        case ViewFilter::school:
            return validUtf8(value);
        case ViewFilter::flag:
            // An index at or past the end of flagNames stands for a name that is no flag.
            return flagIndex(value) < flagNames.size();
        case ViewFilter::area: {
            if (!c.roster) return false;
            const std::vector<std::string> areas = rosterAreas(*c.roster);
            return std::find(areas.begin(), areas.end(), value) != areas.end();
        }
        case ViewFilter::status:
            return statusFilter(value, c.inRound).has_value();
        case ViewFilter::order:
            return value == "newest" || value == "oldest";
        case ViewFilter::page:
            // Nine digits at most keep std::stoll within range, so it cannot throw on a long
            // number. "0" is all digits but fails the last test, and "007" passes as 7. The value
            // must not be empty here, which the caller sees to.
            return value.size() <= 9 && value.find_first_not_of("0123456789") == value.npos &&
                   std::stoll(value) >= 1;
        case ViewFilter::round:
            return value == "all" ||
                   (c.rounds && std::any_of(c.rounds->begin(), c.rounds->end(),
                                            [&](const Round& r) { return r.name == value; }));
        case ViewFilter::change: {
            // Only whether the name is a known change matters here; the parsed change is dropped.
            std::optional<FlagChange> change;
            return c.inRound && changeFilter(value, change);
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> filterRefusal(std::string_view query, ViewFilters takes,
                                         const FilterContext& context) {
    // When several values are bad, this order decides which one is reported. A filter left out of
    // the list would never be checked.
    constexpr ViewFilter order[] = {ViewFilter::round, ViewFilter::school, ViewFilter::flag,
                                    ViewFilter::area,  ViewFilter::status, ViewFilter::order,
                                    ViewFilter::page,  ViewFilter::change};
    for (const ViewFilter filter : order) {
        const std::string_view name = viewFilterNames[static_cast<std::size_t>(filter)];
        const std::string value = formValue(query, name);
        if (value.empty()) continue;
        if (!takes.has(filter)) return "此页面不接受筛选条件 " + std::string(name) + "。";
        // This comes before the general test, which also fails without a roster but would lead to
        // the text about an area missing from the roster.
        if (filter == ViewFilter::area && !context.roster)
            return std::string("没有名册，不能按片区（area）筛选。");
        if (!known(filter, value, context)) return badValue(filter, context.inRound);
    }
    return std::nullopt;
}

}  // namespace netcheck::collector
