/*
 * Checks MatchesMask, which holds a whole text against a mask where "*" stands for any run of
 * characters, "?" for exactly one, and the rest for themselves with ASCII letters in either case.
 * A table covers the rules one by one, and a second test uses a mask whose many stars would make
 * naive backtracking explode.
 */
#include <web/mask_match.h>

#include <gtest/gtest.h>

namespace ostrel::web {
namespace {

struct MaskCase {
    std::u16string text, mask;
    bool matches;
};

TEST(MaskMatchTest, WildcardRules) {
    const MaskCase cases[] = {
        {u"/ReverseString", u"/ReverseString", true},
        {u"/reversestring", u"/ReverseString", true}, // ASCII letters in any case
        {u"/REVERSESTRING", u"/ReverseString", true},
        {u"/ReverseString/", u"/ReverseString", false}, // the whole path
        {u"/ReverseStrin", u"/ReverseString", false},
        {u"", u"", true},
        {u"/", u"", false},
        {u"", u"*", true}, // "*" matches none
        {u"/datasnap", u"/datasnap*", true},
        {u"/datasnapx", u"/datasnap*", true},
        {u"/DataSnap/rest/T/M", u"/datasnap*", true},
        {u"/data", u"/datasnap*", false},
        {u"datasnap", u"/datasnap*", false},
        {u"/x/datasnap", u"/datasnap*", false},
        {u"/", u"/*", true},
        {u"//", u"/*", true},
        {u"", u"/*", false},
        {u"/a.css", u"/?.css", true}, // "?" is exactly one character
        {u"/.css", u"/?.css", false},
        {u"/ab.css", u"/?.css", false},
        {u"/a*b", u"/a[*]b", false}, // "[" is no set: only itself
        {u"/a[x]b", u"/a[x]b", true},
        {u"/aXbXc", u"*x*x*", true},
        {u"/aXbc", u"*x*x*", false},
        {u"/abcabd", u"*abd", true},   // backtracking past a false start
        {u"\u00E9", u"\u00C9", false}, // only ASCII letters fold
        {u"\\templates\\", u"\\templates\\*", true},
        {u"\\Templates\\js\\", u"\\templates\\*", true},
    };
    // In the row "/abcabd" with "*abd", the star first stops before "abc", fails at "c" against
    // "d", and has to widen to "/abc" before the end fits.
    for (const auto &c : cases)
        EXPECT_EQ(MatchesMask(c.text, c.mask), c.matches)
            << std::string(c.text.begin(), c.text.end()) << " ~ " << std::string(c.mask.begin(), c.mask.end());
}

TEST(MaskMatchTest, ManyStarsWithBacktracking) {
    // The text holds no "b", so the mask fails however its 50 stars are spread. Trying every
    // spread would not end in useful time; going back to the latest star alone costs at most about
    // 2000 x 101 steps.
    std::u16string text(2000, u'a');
    std::u16string mask;
    for (int i = 0; i < 50; ++i)
        mask += u"*a";
    mask += u"b";
    EXPECT_FALSE(MatchesMask(text, mask));
    text += u'b';
    EXPECT_TRUE(MatchesMask(text, mask));
}

} // namespace
} // namespace ostrel::web
