// The service's TLS settings and its certificate, read at the start and again at each reload.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "settings.h"

namespace netcheck::collector {

// A server context with the certificate chain and key of the settings; none, with `error`,
// when they cannot be used.
std::shared_ptr<boost::asio::ssl::context> tlsContext(const Settings& settings, std::string& error);

}  // namespace netcheck::collector
