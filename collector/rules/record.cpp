// Reading submitted reports.
#include "rules/record.h"

#include <algorithm>

#include "text/json_reader.h"

namespace netcheck::collector {

std::optional<Record> readRecord(std::string_view body) {
    // A reader made for the one shape a report has, rather than a general tree: it keeps
    // nothing but the eight texts, and stops at the first byte that cannot be a report, so no
    // body costs more than its own size, however it nests.
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < body.size() &&
               (body[at] == ' ' || body[at] == '\n' || body[at] == '\r' || body[at] == '\t'))
            ++at;
    };
    const auto take = [&](char c) {
        skipSpace();
        if (at >= body.size() || body[at] != c) return false;
        ++at;
        return true;
    };
    Record record;
    std::array<bool, reportKeys.size()> seen{};
    if (!take('{')) return std::nullopt;
    for (std::size_t members = 0; members < reportKeys.size(); ++members) {
        if (members > 0 && !take(',')) return std::nullopt;
        skipSpace();
        const auto name = readJsonString(body, at);
        if (!name) return std::nullopt;
        const auto key = std::find(reportKeys.begin(), reportKeys.end(), *name);
        if (key == reportKeys.end()) return std::nullopt;
        const auto index = static_cast<std::size_t>(key - reportKeys.begin());
        if (seen[index] || !take(':')) return std::nullopt;
        seen[index] = true;
        skipSpace();
        auto value = readJsonString(body, at);
        if (!value) return std::nullopt;
        // No database keeps a NUL in text alike (PostgreSQL keeps none), so every store keeps
        // what U+FFFD stands for.
        for (std::size_t nul; (nul = value->find('\0')) != std::string::npos;)
            value->replace(nul, 1, "\xEF\xBF\xBD");
        record[index] = std::move(*value);
    }
    if (!take('}')) return std::nullopt;
    skipSpace();
    if (at != body.size()) return std::nullopt;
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
