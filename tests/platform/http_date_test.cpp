#include "platform/http_date.h"

#include <gtest/gtest.h>

#include <ctime>

namespace ostrel::platform {
namespace {

const SystemTime kExample = std::chrono::system_clock::from_time_t(784111777); // 1994-11-06 08:49:37 UTC

TEST(HttpDate, FormatsInTheFixedEnglishForm) {
    EXPECT_EQ(FormatHttpDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(kExample + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// The C library's formatting of the same second, as the reference.
std::string ByTheCLibrary(std::time_t seconds) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

TEST(HttpDate, FormatsEverySecondAsTheCLibraryDoes) {
    // Epoch, leap days, centuries, year ends, before 1970 and near the clock's ends.
    for (std::time_t seconds : {0L, -1L, 59L, 86399L, 951782400L, 951868799L, 946684799L, 4107542399L, -2208988800L,
                                -86401L, 1767225599L, 1767225600L, 7258118399L, -9200000000L, 9200000000L}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(FormatHttpDate(std::chrono::system_clock::from_time_t(seconds)), ByTheCLibrary(seconds));
    }
    // Parts of a second are cut toward zero, as time_t counts them.
    EXPECT_EQ(FormatHttpDate(std::chrono::system_clock::from_time_t(-1) + std::chrono::milliseconds(300)),
              ByTheCLibrary(0));
}

TEST(HttpDate, ParsesTheThreeForms) {
    for (const char *text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        auto parsed = ParseHttpDate(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, kExample) << text;
    }
}

TEST(HttpDate, RejectsMalformedText) {
    for (const char *text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 32 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 08:49 GMT"})
        EXPECT_FALSE(ParseHttpDate(text)) << text;
}

TEST(HttpDate, RejectsDatesBeyondTheClock) {
    for (const char *text : {"Fri, 31 Dec 9999 23:59:59 GMT", "Sat, 01 Jan 0000 00:00:00 GMT",
                             "Fri Dec 31 23:59:59 9999", "Mon, 01 Jan 1000 00:00:00 GMT"})
        EXPECT_FALSE(ParseHttpDate(text)) << text;
    // The clock's last years still read.
    const auto late = ParseHttpDate("Wed, 01 Jan 2200 00:00:00 GMT");
    ASSERT_TRUE(late);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*late), 7258118400);
}

} // namespace
} // namespace ostrel::platform
