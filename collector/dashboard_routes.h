// The dashboard's views: what a signed-in request reads.
#pragma once

#include <array>
#include <string_view>

#include "routes.h"

namespace netcheck::collector {

// Every page, JSON answer and CSV export a signed-in request reads: a path not here is 404
// before anything else is asked, so a new view is one more row, and `netcheck-collector
// routes` lists them for the tests that walk every one.
struct DashboardRoute {
    std::string_view path, kind;  // kind: page, json or csv
    bool adminOnly;               // 404 for a 片区 head
};
inline constexpr std::array<DashboardRoute, 12> dashboardRoutes{{
    {"/dashboard", "page", false},
    {"/dashboard/schools", "page", false},
    {"/dashboard/api/schools", "json", false},
    {"/dashboard/school", "page", false},
    {"/dashboard/report", "page", false},
    {"/dashboard/export.csv", "csv", false},
    {"/dashboard/missing.csv", "csv", false},
    {"/dashboard/api/rounds", "json", false},
    {"/dashboard/unmatched", "page", true},
    {"/dashboard/api/unmatched", "json", true},
    {"/dashboard/audit", "page", true},
    {"/dashboard/api/audit", "json", true},
}};

// What a signed-in request to the dashboard reads: the overview, one report, the export, the
// school view (by the roster, when there is one); 405 or 404 for anything else.
// `viewer` is who signed in, known by the time a read runs.
Action dashboardRead(const HttpRequest& request, Endpoints& endpoints,
                     std::shared_ptr<const Account> viewer);

}  // namespace netcheck::collector
