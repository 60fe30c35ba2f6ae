// The dashboard's sign-in, sign-out, and who may read.
#pragma once

#include <string>

#include "routes.h"

namespace netcheck::collector {

// A request to the dashboard when it has a token: a sign-in or a sign-out, or a read for a
// request that presents the token as a bearer or a session made with the current token.
Action dashboard(const HttpRequest& request, Endpoints& endpoints, const std::string& token);

}  // namespace netcheck::collector
