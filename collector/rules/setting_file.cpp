#include "rules/setting_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace netcheck::collector {

std::optional<std::string> readSettingFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (!in.is_open() || in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace netcheck::collector
