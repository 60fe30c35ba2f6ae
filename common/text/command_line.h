// A Windows command line from an argument vector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// One argument as the C runtime's command-line parser reads it back: enclosed in double
// quotes when it is empty or holds a space or tab; a double quote escaped with a backslash,
// and the backslashes before a double quote (or before the closing quote) doubled.
std::string quoteArgument(std::string_view argument);

// The arguments quoted and joined with single spaces.
std::string commandLine(const std::vector<std::string>& arguments);

}  // namespace netcheck
