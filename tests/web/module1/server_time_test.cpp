/*
 * Checks how the application writes a local date and time as text, and how it turns a system clock
 * value into local time fields.
 */
#include <app/server_time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ostrel::app {
namespace {

TEST(ServerTimeTest, ShortDateBlankLongTime) {
    // The fields run from year down to millisecond. Hours 0 and 12 both print as 12, told apart by
    // AM and PM.
    const std::pair<TLocalDateTime, std::u16string> cases[] = {
        {{2024, 3, 7, 14, 5, 9, 0}, u"3/7/2024 2:05:09 PM"},
        {{2024, 12, 31, 0, 0, 1, 0}, u"12/31/2024 12:00:01 AM"},
        {{2024, 1, 1, 12, 0, 0, 0}, u"1/1/2024 12:00:00 PM"},
        {{2024, 1, 1, 23, 59, 59, 999}, u"1/1/2024 11:59:59 PM"},
        {{2024, 6, 15, 0, 0, 0, 0}, u"6/15/2024"},             // exactly midnight: the date alone
        {{2024, 6, 15, 0, 0, 0, 1}, u"6/15/2024 12:00:00 AM"}, // a millisecond past it is not
        {{999, 1, 2, 3, 4, 5, 0}, u"1/2/0999 3:04:05 AM"},     // four-digit year
    };
    for (const auto &[time, text] : cases)
        EXPECT_EQ(DateTimeToStr(time), text);
}

TEST(ServerTimeTest, LocalDateTimeFollowsTheProcessTimeZone) {
    const char *saved = std::getenv("TZ");
    // Copied because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    std::string savedValue = saved ? saved : "";
    ::setenv("TZ", "UTC+2", 1); // POSIX sign: two hours behind UTC
    ::tzset();
    TLocalDateTime local =
        LocalDateTime(std::chrono::system_clock::from_time_t(784111777) + std::chrono::milliseconds(250));
    // Put back before the checks, and unset if it was absent, since the zone is shared by the
    // whole process.
    if (saved)
        ::setenv("TZ", savedValue.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // 1994-11-06 08:49:37.250 UTC
    EXPECT_EQ(local.Year, 1994);
    EXPECT_EQ(local.Month, 11);
    EXPECT_EQ(local.Day, 6);
    // 08:49 UTC less two hours.
    EXPECT_EQ(local.Hour, 6);
    EXPECT_EQ(local.Minute, 49);
    EXPECT_EQ(local.Second, 37);
    EXPECT_EQ(local.Millisecond, 250);
}

} // namespace
} // namespace ostrel::app
