// The two requests the program makes, on whichever backend this build has.
#include "platform/https.h"

#include "platform/https_rules.h"

namespace netcheck {

HttpsReply httpsGet(std::string_view url, std::chrono::milliseconds overallLimit) {
    return performRequest(url, std::nullopt, BodyWanted::onlyOn200, overallLimit);
}

HttpsReply httpsPostJSON(std::string_view url, std::string_view json) {
    return performRequest(url, json, BodyWanted::unless200, std::nullopt);
}

}  // namespace netcheck
