// What needs a party outside the machine: the public address and the carrier probe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The machine's address as the collection service sees it; "" on any failure.
std::string getPublicIP();

// Every answer of the system resolver for `domain`, labelled with its carrier network:
// "addr (label), addr (label)", or "解析失败: lookup <domain>: <reason>".
std::string resolveDomain(std::string_view domain);

// The readings behind them, kept apart from the network so they can be tested on their own.

// The "ip" member (any case) of the first JSON value of a reply body; "" when the body is no
// object or null, or an "ip" member holds something other than a string or null.
std::string readPublicIP(std::string_view body);

// "移动", "电信", "联通" or "教育网" for the carriers' marker addresses, else "未知".
std::string_view carrierLabel(std::string_view addressText);

// The answers' address texts as "addr (label)" items joined with ", ".
std::string labelAnswers(const std::vector<std::string>& addressTexts);

}  // namespace netcheck
