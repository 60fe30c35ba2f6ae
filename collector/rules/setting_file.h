// Reading a setting file (the carrier table, the roster) whole.
#pragma once

#include <optional>
#include <string>

namespace netcheck::collector {

// The bytes of the regular file at `path`, or nothing if it is not one or cannot be read.
std::optional<std::string> readSettingFile(const std::string& path);

}  // namespace netcheck::collector
