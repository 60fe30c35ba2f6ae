// Joining texts with a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The index decides, not whether `joined` is empty, so empty items keep their separators:
        // "" and "a" with "," give ",a".
        if (i > 0) joined += separator;
        joined += items[i];
    }
    return joined;
}

}  // namespace netcheck
