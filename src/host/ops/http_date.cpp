/*
 * Formats time stamps and keeps the latest text per thread, so that calls within the same second
 * reuse it without a lock. Each of the two functions has its own cache. The returned view points
 * into the calling thread's cache: copy the text if it must outlive that thread or its next call
 * to the same function.
 */
#include "ops/http_date.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::host {
namespace {

constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CachedText {
    std::time_t second = -1;
    char text[40] = {};
    int length = 0;
};

} // namespace

std::string_view HttpDateNow() {
    thread_local CachedText cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        cache.length =
            std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                          tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cache.second = now;
    }
    return {cache.text, static_cast<std::size_t>(cache.length)};
}

std::string_view LogTime(std::time_t when) {
    thread_local CachedText cache;
    if (when != cache.second) {
        std::tm tm{};
        localtime_r(&when, &tm);
        const long offset = tm.tm_gmtoff / 60;
        // The sign is set apart before the split into hours and minutes: a tm_gmtoff of -12600
        // seconds gives -210 minutes, then '-', 210 / 60 = 3 and 210 % 60 = 30, printed as -0330.
        const long absOffset = std::labs(offset);
        cache.length = std::snprintf(cache.text, sizeof cache.text, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld",
                                     tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                                     tm.tm_sec, offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
        cache.second = when;
    }
    return {cache.text, static_cast<std::size_t>(cache.length)};
}

} // namespace ostrel::host
