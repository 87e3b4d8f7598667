#include "platform/http_date.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace ostrel::platform {
namespace {

constexpr std::array<const char *, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char *, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// strptime matches English names in the "C" locale, which the extension never changes;
// the whole text must be consumed.
std::optional<std::tm> Parse(const std::string &text, const char *format) {
    std::tm tm{};
    const char *end = strptime(text.c_str(), format, &tm);
    if (!end || *end != '\0')
        return std::nullopt;
    return tm;
}

// The clock counts in units finer than seconds, so its range is narrower
// than time_t's: four-digit years reach past it.
bool Representable(std::time_t seconds) {
    using Seconds = std::chrono::duration<std::time_t>;
    constexpr auto kMin = std::chrono::duration_cast<Seconds>(SystemTime::duration::min()).count();
    constexpr auto kMax = std::chrono::duration_cast<Seconds>(SystemTime::duration::max()).count();
    return seconds >= kMin && seconds <= kMax;
}

} // namespace

std::string FormatHttpDate(SystemTime time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

std::optional<SystemTime> ParseHttpDate(std::string_view text) {
    if (text.empty() || text.size() > 64)
        return std::nullopt;
    const std::string copy(text);
    for (const char *format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        if (auto tm = Parse(copy, format)) {
            const std::time_t seconds = timegm(&*tm);
            if (seconds == static_cast<std::time_t>(-1) || !Representable(seconds))
                return std::nullopt;
            return std::chrono::system_clock::from_time_t(seconds);
        }
    }
    return std::nullopt;
}

} // namespace ostrel::platform
