/*
 * Follows a raw request path through its three stages: the check of the leading /datasnap/rest,
 * the split of the rest at slashes, and the decoding of one segment into UTF-16 text. The order
 * matters, because escapes are decoded only after the split, so an encoded slash becomes part of a
 * segment's text and never separates two. Broken escapes and bytes that are not UTF-8 must raise
 * EDSRESTException.
 */
#include <rest/protocol/rest_errors.h>
#include <rest/protocol/rest_path.h>

#include <gtest/gtest.h>

namespace ostrel::rest {
namespace {

using Outcome = TDSRESTContextCheck::Outcome;

struct ContextCase {
    std::string raw;
    Outcome outcome;
    std::string tail; // AfterDatasnap for NotRest, RestPath for Rest
};

class RESTContext : public ::testing::TestWithParam<ContextCase> {};

TEST_P(RESTContext, ChecksTheFirstTwoSegments) {
    const TDSRESTContextCheck check = CheckRESTContext(GetParam().raw);
    EXPECT_EQ(check.Result, GetParam().outcome);
    // Only the field that belongs to the outcome is compared; for NotDatasnap the tail in the
    // table is not looked at.
    if (check.Result == Outcome::NotRest) {
        EXPECT_EQ(check.AfterDatasnap, GetParam().tail);
    } else if (check.Result == Outcome::Rest) {
        EXPECT_EQ(check.RestPath, GetParam().tail);
    }
}

// Both segments match whole and in any letter case, but undecoded: "r%65st" is not taken for
// "rest". What remains keeps its leading slash, trailing slash and query, so "/datasnap/rest?x"
// leaves "?x".
INSTANTIATE_TEST_SUITE_P(Cases, RESTContext,
                         ::testing::Values(ContextCase{"/datasnap/rest/A/B", Outcome::Rest, "/A/B"},
                                           ContextCase{"/DATASNAP/REST/A/B/", Outcome::Rest, "/A/B/"},
                                           ContextCase{"/DataSnap/Rest", Outcome::Rest, ""},
                                           ContextCase{"/datasnap/rest?x", Outcome::Rest, "?x"},
                                           ContextCase{"/datasnapx/rest/A", Outcome::NotDatasnap, ""},
                                           ContextCase{"/datasnap%2Frest/A", Outcome::NotDatasnap, ""},
                                           ContextCase{"/", Outcome::NotDatasnap, ""},
                                           ContextCase{"", Outcome::NotDatasnap, ""},
                                           ContextCase{"/datasnap", Outcome::NotRest, ""},
                                           ContextCase{"/datasnap/", Outcome::NotRest, "/"},
                                           ContextCase{"/datasnap/cache/x", Outcome::NotRest, "/cache/x"},
                                           ContextCase{"/datasnap/restx/A", Outcome::NotRest, "/restx/A"},
                                           ContextCase{"/datasnap/r%65st/A", Outcome::NotRest, "/r%65st/A"}));

TEST(RESTPathSegments, SplitAtSlashes) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(SplitRESTPath(""), V{});
    EXPECT_EQ(SplitRESTPath("/"), V{});
    // One slash at the end closes the last segment and adds none, so "/" has no segments, while
    // "//" has one empty segment and "/A/B//" has three.
    EXPECT_EQ(SplitRESTPath("//"), V{""});
    EXPECT_EQ(SplitRESTPath("/A"), (V{"A"}));
    // The outer parentheses keep the macro from taking the commas inside the braces as argument
    // separators.
    EXPECT_EQ(SplitRESTPath("/A/B/abc"), (V{"A", "B", "abc"}));
    EXPECT_EQ(SplitRESTPath("/A/B/abc/"), (V{"A", "B", "abc"}));
    EXPECT_EQ(SplitRESTPath("/A//abc"), (V{"A", "", "abc"}));
    EXPECT_EQ(SplitRESTPath("/A/B//"), (V{"A", "B", ""}));
}

TEST(RESTPathSegments, ManySegmentsSplitInOnePass) {
    std::string path = "/A/B";
    for (int i = 0; i < 200000; ++i)
        path += "/x";
    // A and B plus 200000 times "x". No time is asserted, so a split with quadratic cost would
    // show only as a slow run.
    EXPECT_EQ(SplitRESTPath(path).size(), 200002u);
}

struct DecodeCase {
    std::string segment;
    std::u16string text;
};

class SegmentDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SegmentDecoding, GivesText) {
    EXPECT_EQ(DecodePathSegment(GetParam().segment), GetParam().text);
}

// A plus sign stays a plus here, unlike in query fields, where it becomes a blank. "%uXXXX" gives
// one UTF-16 code unit, so a character beyond U+FFFF takes two of them, while "%XX" gives one byte
// of a UTF-8 sequence: "%E2%82%AC" is three bytes and one euro sign.
INSTANTIATE_TEST_SUITE_P(Cases, SegmentDecoding,
                         ::testing::Values(DecodeCase{"abc", u"abc"}, DecodeCase{"a+b", u"a+b"},
                                           DecodeCase{"a%2Fb", u"a/b"}, DecodeCase{"a%2fb+%20", u"a/b+ "},
                                           DecodeCase{"%E2%82%AC", u"\u20AC"}, DecodeCase{"%u20AC", u"\u20AC"},
                                           DecodeCase{"%u00e9x", u"\u00E9x"}, DecodeCase{"%uD83D%uDE00", u"\U0001F600"},
                                           DecodeCase{"%C3%A9%u0041", u"\u00E9A"},
                                           DecodeCase{"%22EchoString%22", u"\"EchoString\""},
                                           // Without "%" the bytes are ANSI text; with it, UTF-8.
                                           DecodeCase{"\xE9", u"\u00E9"}, DecodeCase{"\x80", u"\u20AC"},
                                           DecodeCase{"%41\xC3\xA9", u"A\u00E9"},
                                           DecodeCase{"%00", std::u16string(1, u'\0')}));

class BrokenSegment : public ::testing::TestWithParam<std::string> {};

TEST_P(BrokenSegment, RaisesTheRESTError) {
    EXPECT_THROW(DecodePathSegment(GetParam()), EDSRESTException);
}

// The second group has complete escapes but bad bytes: sequences cut short, a surrogate written as
// UTF-8 (ED A0 80), an overlong slash (C0 AF), and a "%u" escape in the middle of a three-byte
// sequence.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenSegment,
                         ::testing::Values("%", "a%", "%4", "%zz", "%4g", "%u", "%u12", "%u12G4", "%uZZZZ",
                                           // not UTF-8 once decoded
                                           "%E9", "%C3", "%E2%82", "%FF%FE", "%ED%A0%80", "%C0%AF", "%E2%82%u0041%AC"));

TEST(SegmentDecoding, LongSegmentDecodesWhole) {
    std::string segment;
    for (int i = 0; i < 100000; ++i)
        segment += "%E2%82%AC";
    // 900000 bytes of input give 100000 code units.
    EXPECT_EQ(DecodePathSegment(segment), std::u16string(100000, u'\u20AC'));
}

} // namespace
} // namespace ostrel::rest
