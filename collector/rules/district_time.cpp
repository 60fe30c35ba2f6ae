// Stored times, and district times.
#include "rules/district_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

namespace netcheck::collector {
namespace {

// The decimal number in `text[from, from + digits)`, or -1.
int digitsAt(std::string_view text, std::size_t from, std::size_t digits) {
    int n = 0;
    for (std::size_t i = from; i < from + digits; ++i) {
        // Text that ends too early gives -1 like a wrong character does, so callers need no length
        // check of their own; signs and spaces are refused too.
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

}  // namespace

// The text up to the second is made once a second on each thread: the logs stamp every line.
void appendStoredTime(std::string& out, std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    // The starting value equals no real second, so a thread's first call fills the buffer. Each
    // thread has its own pair, which is why no lock is needed.
    thread_local std::time_t madeFor = std::numeric_limits<std::time_t>::min();
    thread_local char made[80];
    if (seconds != madeFor) {
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        std::snprintf(made, sizeof made, "%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        madeFor = seconds;
    }
    // The cached text ends in the dot, so the three digits follow directly, zeros included: 47 ms
    // adds '0', '4', '7'.
    const auto ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
    out += made;
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    out += 'Z';
}

std::string storedTime(std::chrono::system_clock::time_point t) {
    std::string text;
    appendStoredTime(text, t);
    return text;
}

std::optional<int> parseUtcOffset(std::string_view text) {
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return {};
    const int hours = digitsAt(text, 1, 2), minutes = digitsAt(text, 4, 2);
    if (hours < 0 || minutes < 0 || minutes > 59) return {};
    // The sign applies to hours and minutes together: "-03:30" is -(3 * 60 + 30) = -210.
    const int offset = (text[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    // Hours have no check of their own, as this range covers them: "+14:30" is 870, above 840, and
    // is refused.
    if (offset < -12 * 60 || offset > 14 * 60) return {};
    return offset;
}

std::string offsetText(int minutes) {
    char text[8];
    // The sign is split off first, since dividing a negative number would leave a minus in both
    // parts; -210 becomes 210 and prints as "-03:30".
    const int size = minutes < 0 ? -minutes : minutes;
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', size / 60 % 100,
                  size % 60);
    return text;
}

std::string districtTime(std::string_view utc, int offsetMinutes, bool shown) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS.mmmZ
    if (utc.size() != 24 || utc[4] != '-' || utc[7] != '-' || utc[10] != 'T' || utc[13] != ':' ||
        utc[16] != ':' || utc[19] != '.' || utc[23] != 'Z')
        return std::string(utc);
    const int y = digitsAt(utc, 0, 4), mo = digitsAt(utc, 5, 2), d = digitsAt(utc, 8, 2);
    const int h = digitsAt(utc, 11, 2), mi = digitsAt(utc, 14, 2), s = digitsAt(utc, 17, 2);
    const int ms = digitsAt(utc, 20, 3);
    // Second 60 is let through for a leap second and rolls into the next minute below. Month and
    // day are only checked for being digits here; date.ok() decides whether the day exists.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60 ||
        ms < 0)
        return std::string(utc);
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::string(utc);
    // The sum carries over midnight, month and year by itself: 20:30 with +480 minutes is 04:30
    // the next day.
    const auto local = sys_days(date) + hours(h) + minutes(mi + offsetMinutes) + seconds(s);
    // Rounding down keeps the clock part from being negative, so 02:00 with -210 minutes is 22:30
    // on the day before.
    const auto localDay = floor<days>(local);
    const year_month_day ymd(localDay);
    const hh_mm_ss clock(local - localDay);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  shown ? ' ' : 'T', static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    std::string out = text;
    // The shown form drops the milliseconds. The other copies them from the input, as an offset of
    // whole minutes cannot change them.
    if (shown)
        out += ' ';
    else
        (out += '.') += utc.substr(20, 3);
    return out + offsetText(offsetMinutes);
}

}  // namespace netcheck::collector
