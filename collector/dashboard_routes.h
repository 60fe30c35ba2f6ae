// The dashboard's views: what a signed-in request reads.
#pragma once

#include <array>
#include <string_view>

#include "routes.h"
#include "view_filters.h"

namespace netcheck::collector {

// Every page, JSON answer and CSV export a signed-in request reads: a path not here is 404
// before anything else is asked, so a new view is one more row, and `netcheck-collector
// routes` lists them for the tests that walk every one. Each says which of the filters it
// takes (see filterRefusal): a value for any other is 400, never a filter dropped.
struct DashboardRoute {
    std::string_view path, kind;  // kind: page, json or csv
    bool adminOnly;               // 404 for a 片区 head
    ViewFilters filters;
};
namespace route_filters {
using enum ViewFilter;
inline constexpr ViewFilters schoolList{school, flag, area, status, order, page, round, change};
// The reports of the schools the school view lists with the same filters; they come in the
// store's order, all of them.
inline constexpr ViewFilters reportList{school, flag, area, status, round, change};
// The roster's rows of the schools the school view lists, all of them.
inline constexpr ViewFilters rosterRows{school, flag, area, status, order, round, change};
}  // namespace route_filters
inline constexpr std::array<DashboardRoute, 12> dashboardRoutes{{
    {"/dashboard", "page", false, {ViewFilter::school, ViewFilter::round}},
    {"/dashboard/schools", "page", false, route_filters::schoolList},
    {"/dashboard/api/schools", "json", false, route_filters::schoolList},
    {"/dashboard/school", "page", false, {ViewFilter::page}},
    {"/dashboard/report", "page", false, {}},
    {"/dashboard/export.csv", "csv", false, route_filters::reportList},
    {"/dashboard/missing.csv", "csv", false, route_filters::rosterRows},
    {"/dashboard/api/rounds", "json", false, {}},
    {"/dashboard/unmatched", "page", true, {ViewFilter::page}},
    {"/dashboard/api/unmatched", "json", true, {ViewFilter::page}},
    {"/dashboard/audit", "page", true, {}},
    {"/dashboard/api/audit", "json", true, {}},
}};

// What a signed-in request to the dashboard reads: the overview, one report, the export, the
// school view (by the roster, when there is one); 405 or 404 for anything else.
// `viewer` is who signed in, known by the time a read runs.
Action dashboardRead(const HttpRequest& request, Endpoints& endpoints,
                     std::shared_ptr<const Account> viewer);

}  // namespace netcheck::collector
