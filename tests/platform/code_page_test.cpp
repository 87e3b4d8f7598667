#include "platform/code_page.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(CodePage, AnsiDecodesWindows1252IncludingItsUndefinedBytes) {
    EXPECT_EQ(AnsiToUtf16("abc"), u"abc");
    EXPECT_EQ(AnsiToUtf16("\x80\x9F\xE9\xFF"), u"\u20AC\u0178\u00E9\u00FF");
    // Bytes the code page leaves undefined come back as the C1 controls of that value.
    EXPECT_EQ(AnsiToUtf16("\x81\x8D\x8F\x90\x9D"), u"\u0081\u008D\u008F\u0090\u009D");
}

TEST(CodePage, AnsiEncodesAndReplacesWhatTheCodePageLacks) {
    EXPECT_EQ(Utf16ToAnsi(u"\u20AC caf\u00E9"), "\x80 caf\xE9");
    EXPECT_EQ(Utf16ToAnsi(u"\u0081\u009D"), "\x81\x9D");
    EXPECT_EQ(Utf16ToAnsi(u"\u4E2D\U0001F600x"), "???x"); // a surrogate pair is two code units
}

TEST(CodePage, EveryAnsiByteRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    EXPECT_EQ(Utf16ToAnsi(AnsiToUtf16(all)), all);
}

TEST(CodePage, Utf8RoundTripsAndReplacesMalformedSequences) {
    const std::u16string text = u"a\u00E9\u20AC\U0001F600";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    EXPECT_EQ(Utf16ToUtf8(text), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(Utf8ToUtf16("a\xE2\x82"), u"a\uFFFD\uFFFD"); // truncated at the end
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
}

} // namespace
} // namespace ostrel::platform
