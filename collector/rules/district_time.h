// Times as the service writes them, in UTC, and in the district's own offset from UTC. Reports
// are stored with UTC times; the dashboard shows them, and counts days, in the offset the
// operator gives.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::collector {

// A moment as the store writes it and the logs stamp their lines, "YYYY-MM-DDTHH:MM:SS.mmmZ"
// in UTC.
std::string storedTime(std::chrono::system_clock::time_point t);
// The same, appended to `out`.
void appendStoredTime(std::string& out, std::chrono::system_clock::time_point t);

// "+08:00", "-03:30", "+00:00": minutes east of UTC, from -12:00 to +14:00; none otherwise.
std::optional<int> parseUtcOffset(std::string_view text);

// Minutes east of UTC as "+HH:MM".
std::string offsetText(int minutes);

// A stored time, "YYYY-MM-DDTHH:MM:SS.mmmZ", moved to the offset. `shown` gives
// "2026-12-16 16:00:00 +08:00", else ISO 8601, "2026-12-16T16:00:00.000+08:00". Text of
// another form comes back unchanged.
std::string districtTime(std::string_view utc, int offsetMinutes, bool shown = true);

}  // namespace netcheck::collector
