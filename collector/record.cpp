// Reading submitted reports.
#include "record.h"

#include <algorithm>

#include "text/json_reader.h"

namespace netcheck::collector {

std::optional<Record> readRecord(std::string_view body) {
    const auto json = parseJson(body);
    // With exactly as many members as there are keys, each one known and none repeated, every key
    // must be present. The loop below therefore needs no check for missing ones.
    if (!json || json->kind != JsonValue::Kind::object || json->members.size() != recordKeys.size())
        return std::nullopt;
    Record record;
    std::array<bool, recordKeys.size()> seen{};
    for (const JsonMember& member : json->members) {
        const auto key = std::find(recordKeys.begin(), recordKeys.end(), member.name);
        if (key == recordKeys.end() || member.value.kind != JsonValue::Kind::string)
            return std::nullopt;
        // The key's position decides the slot, so members may arrive in another order and still
        // land in that of recordKeys.
        const auto index = static_cast<std::size_t>(key - recordKeys.begin());
        if (seen[index]) return std::nullopt;
        seen[index] = true;
        record[index] = member.value.text;
    }
    return record;
}

std::vector<std::string> carrierLabels(std::string_view c4Result) {
    std::vector<std::string> labels;
    // Each answer ends in " (label)"; answers are separated by ", ".
    for (std::size_t open = c4Result.find(" ("); open != std::string_view::npos;
         open = c4Result.find(" (", open + 2)) {
        const std::size_t close = c4Result.find(')', open);
        // No later opening can find a closing parenthesis either, so the search ends here.
        if (close == std::string_view::npos) break;
        const bool endsAnswer =
            close + 1 == c4Result.size() || c4Result.substr(close + 1, 2) == ", ";
        // A parenthesis closing in the middle of an answer does not end a label. For "x (A), y (B)
        // z, w (A)" only A is returned: B is followed by " z", and the second A is a repeat.
        if (!endsAnswer) continue;
        std::string label(c4Result.substr(open + 2, close - open - 2));
        if (!label.empty() && std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.push_back(std::move(label));
    }
    return labels;
}

}  // namespace netcheck::collector
