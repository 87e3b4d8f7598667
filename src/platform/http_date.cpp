#include "platform/http_date.h"

#include <array>
#include <cstring>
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
    // Whole seconds as time_t counts them (toward zero), split by the civil
    // calendar instead of gmtime and printf: every static reply carries one.
    using namespace std::chrono;
    const auto seconds = time_point_cast<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss clock(seconds - day);
    const int year = static_cast<int>(date.year());

    char text[] = "Www, DD Mmm YYYY hh:mm:ss GMT";
    const auto put = [&text](std::size_t at, long value) {
        text[at] = static_cast<char>('0' + value / 10);
        text[at + 1] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(text, kDays[weekday(day).c_encoding()], 3);
    put(5, static_cast<unsigned>(date.day()));
    std::memcpy(text + 8, kMonths[static_cast<unsigned>(date.month()) - 1], 3);
    put(12, year / 100);
    put(14, year % 100);
    put(17, clock.hours().count());
    put(20, clock.minutes().count());
    put(23, clock.seconds().count());
    return std::string(text, sizeof text - 1);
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
