// The dashboard's views: what a signed-in request reads.
#pragma once

#include "routes.h"

namespace netcheck::collector {

// What a signed-in request to the dashboard reads: the overview, one report, the export, the
// school view (by the roster, when there is one); 405 or 404 for anything else.
Action dashboardRead(const HttpRequest& request, Endpoints& endpoints);

}  // namespace netcheck::collector
