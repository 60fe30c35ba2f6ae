// Endpoint addresses of the collection service.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// `base` with every trailing "/" removed, then `path` ("/api/ip", "/api/client_submit").
std::string endpointURL(std::string_view base, std::string_view path);

}  // namespace netcheck
