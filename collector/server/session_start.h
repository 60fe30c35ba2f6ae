// Starting a session on a connection just accepted. Each kind is built in a file of its own:
// a session's code is most of the edge's, and the two kinds compile side by side.
#pragma once

#include <memory>
#include <string>

#include "server/shared.h"

namespace netcheck::collector::edge {

std::shared_ptr<SessionBase> startPlainSession(Shared& shared, std::string peer, std::string share,
                                               tcp::socket&& socket);

std::shared_ptr<SessionBase> startTlsSession(Shared& shared, std::string peer, std::string share,
                                             tcp::socket&& socket,
                                             std::shared_ptr<ssl::context> context);

}  // namespace netcheck::collector::edge
