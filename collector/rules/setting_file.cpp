#include "rules/setting_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace netcheck::collector {

std::optional<std::string> readSettingFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    // In one read of the size the file has, so that a roster of tens of megabytes is one
    // allocation; then whatever it gained since.
    std::string bytes;
    if (const auto size = std::filesystem::file_size(path, ec); !ec && in.is_open()) {
        bytes.resize(size);
        in.read(bytes.data(), static_cast<std::streamsize>(size));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (in) bytes.append(std::istreambuf_iterator<char>(in), {});
    if (!in.is_open() || in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace netcheck::collector
