// Endpoint addresses of the collection service.
#include "text/endpoint.h"

namespace netcheck {

std::string endpointURL(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url += path;
    return url;
}

}  // namespace netcheck
