// The dashboard's views: what a signed-in request reads.
#pragma once

#include "routes.h"

namespace netcheck::collector {

// What a signed-in request to the dashboard reads: the overview, one report, the export, the
// school view (by the roster, when there is one); 405 or 404 for anything else.
// `viewer` is who signed in, known by the time a read runs.
Action dashboardRead(const HttpRequest& request, Endpoints& endpoints,
                     std::shared_ptr<const Account> viewer);

}  // namespace netcheck::collector
