// What needs a party outside the machine: the public address and the carrier probe.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The machine's address as the collection service sees it; "" on any failure.
std::string getPublicIP();

// Every answer of the system resolver for `domain`, labelled with its carrier network.
std::string resolveDomain(std::string_view domain);

}  // namespace netcheck
