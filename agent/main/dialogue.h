// The pieces of the dialogue that are plain text work: the school name, the DNS pool and
// the result block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "local_inspection.h"
#include "main/report.h"
#include "text/join.h"

namespace netcheck {

// The typed line trimmed of white space; "未知学校" when nothing is left.
std::string schoolNameFrom(std::string_view line);

// The DNS servers of all adapters in order, without empty texts and without repeats.
std::vector<std::string> uniqueDNS(const std::vector<InterfaceDetails>& adapters);

// "\n[结果]\n" through the empty line after the adapter list.
std::string resultBlock(const ClientData& data, const std::vector<InterfaceDetails>& adapters);

}  // namespace netcheck
