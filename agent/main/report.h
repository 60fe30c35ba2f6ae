// The report record, its JSON form and its upload.
#pragma once

#include <string>

#include "platform/https.h"

namespace netcheck {

struct ClientData {
    std::string School;
    std::string LocalIP;
    std::string PublicIP;
    std::string ConfiguredDNS;
    std::string InterfacesInfo;
    std::string Routes;
    std::string OutboundIF;
    std::string C4Result;
};

// One compact JSON object with the eight members in field order, every one a string.
std::string encodeClientData(const ClientData& data);

// The one line the person sees about the upload to `endpoint`.
std::string uploadOutcomeText(const HttpsReply& reply, const std::string& endpoint);

// Posts the record to the collection service and prints the outcome.
void uploadReport(const ClientData& data);

}  // namespace netcheck
