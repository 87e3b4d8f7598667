#include "platform/ascii_case.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(AsciiCase, FoldsTheTwentySixLettersAndNothingElse) {
    struct Case {
        std::u16string_view a, b;
        bool same;
    } cases[] = {
        {u"MobileLog", u"mobilelog", true},
        {u"AZaz", u"azAZ", true},
        {u"@[", u"`{", false},                       // the neighbours of the letters stay apart
        {u"\u00C9t\u00E9", u"\u00E9t\u00E9", false}, // letters beyond ASCII keep their case
        {u"abc", u"abcd", false},
        {u"", u"", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AsciiSameText(c.a, c.b), c.same) << std::string(c.a.begin(), c.a.end());
        std::string a8(c.a.begin(), c.a.end()), b8(c.b.begin(), c.b.end()); // the same, byte for byte
        EXPECT_EQ(AsciiSameText(a8, b8), c.same) << a8;
    }
}

TEST(AsciiCase, ChangesOnlyASCIILettersWhenFoldingWholeTexts) {
    EXPECT_EQ(AsciiLowerCase(u"ServerFunctions.JS \u00C9"), u"serverfunctions.js \u00C9");
    EXPECT_EQ(AsciiUpperCase(u"text/html; charset=\u00E9"), u"TEXT/HTML; CHARSET=\u00E9");
    EXPECT_EQ(AsciiLowerCase(std::string_view("A\xC0Z")), "a\xC0z");
    EXPECT_EQ(AsciiUpperCase(std::string_view("a\xE0z")), "A\xE0Z");
    EXPECT_TRUE(AsciiStartsWith(std::string_view("Basic abc"), "BASIC"));
    EXPECT_FALSE(AsciiStartsWith(std::string_view("Bas"), "BASIC"));
}

} // namespace
} // namespace ostrel::platform
