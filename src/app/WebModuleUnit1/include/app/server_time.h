#pragma once
// The server's clock as the pages show it, in the process's default format
// settings: U.S. English, short date M/d/yyyy and long time h:mm:ss AM/PM.

#include <chrono>
#include <string>

namespace ostrel::app {

struct TLocalDateTime {
    int Year, Month, Day, Hour, Minute, Second, Millisecond;
};

// The local date and time of `now` in the process's time zone.
TLocalDateTime LocalDateTime(std::chrono::system_clock::time_point now);
// Short date, a blank and long time; the date alone at exactly midnight.
std::u16string DateTimeToStr(const TLocalDateTime &time);

} // namespace ostrel::app
