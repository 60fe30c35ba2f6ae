// Reading submitted reports.
#include "rules/record.h"

#include <algorithm>

#include "text/json_reader.h"

namespace netcheck::collector {

std::optional<Record> readRecord(std::string_view body) {
    const auto json = parseJson(body);
    if (!json || json->kind != JsonValue::Kind::object || json->members.size() != reportKeys.size())
        return std::nullopt;
    Record record;
    std::array<bool, reportKeys.size()> seen{};
    for (const JsonMember& member : json->members) {
        const auto key = std::find(reportKeys.begin(), reportKeys.end(), member.name);
        if (key == reportKeys.end() || member.value.kind != JsonValue::Kind::string)
            return std::nullopt;
        const auto index = static_cast<std::size_t>(key - reportKeys.begin());
        if (seen[index]) return std::nullopt;
        seen[index] = true;
        record[index] = member.value.text;
    }
    return record;
}

std::vector<std::string> carrierLabels(std::string_view c4Result) {
    // Each answer is "address (label)"; answers are separated by ", ". One pass over the text:
    // each answer is looked at once, and only a short label counts, so no text a client sends
    // can make this work more than its length.
    constexpr std::size_t longestLabel = 32, mostLabels = 16;
    std::vector<std::string> labels;
    while (!c4Result.empty() && labels.size() < mostLabels) {
        const std::size_t comma = c4Result.find(", ");
        const std::string_view answer = c4Result.substr(0, comma);
        c4Result.remove_prefix(comma == std::string_view::npos ? c4Result.size() : comma + 2);
        const std::size_t open = answer.rfind(" (");
        if (open == std::string_view::npos || !answer.ends_with(')')) continue;
        const std::string_view label = answer.substr(open + 2, answer.size() - open - 3);
        if (!label.empty() && label.size() <= longestLabel &&
            std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.emplace_back(label);
    }
    return labels;
}

}  // namespace netcheck::collector
