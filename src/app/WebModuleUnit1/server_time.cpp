/*
 * Splits a point in time into local calendar fields and writes such fields as U.S. text, without
 * using the process's locale.
 */
#include "app/server_time.h"

#include <ctime>
#include <string>

namespace ostrel::app {
namespace {

std::u16string Ascii(const std::string &text) {
    return std::u16string(text.begin(), text.end());
}

// Pads but never cuts: 7 to two digits is "07".
std::string Padded(int value, std::size_t digits) {
    std::string text = std::to_string(value);
    return text.size() < digits ? std::string(digits - text.size(), '0') + text : text;
}

} // namespace

TLocalDateTime LocalDateTime(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Rounds down before 1970 too, so the rest stays within 0 to 999 ms: -0.25 s becomes -1 s and
    // 750 ms.
    auto seconds = floor<std::chrono::seconds>(now);
    std::time_t t = system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    int millisecond = static_cast<int>(duration_cast<milliseconds>(now - seconds).count());
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
            local.tm_min,         local.tm_sec,     millisecond};
}

std::u16string DateTimeToStr(const TLocalDateTime &time) {
    std::string text = std::to_string(time.Month) + "/" + std::to_string(time.Day) + "/" + Padded(time.Year, 4);
    // One millisecond past midnight already shows "12:00:00 AM".
    bool midnight = time.Hour == 0 && time.Minute == 0 && time.Second == 0 && time.Millisecond == 0;
    if (!midnight) {
        // Hours 0 and 12 show as 12, and 13 as 1.
        int hour12 = time.Hour % 12 == 0 ? 12 : time.Hour % 12;
        text += " " + std::to_string(hour12) + ":" + Padded(time.Minute, 2) + ":" + Padded(time.Second, 2) +
                (time.Hour < 12 ? " AM" : " PM");
    }
    return Ascii(text);
}

} // namespace ostrel::app
