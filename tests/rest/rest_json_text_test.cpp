/*
 * Pins down how UTF-16 text becomes a quoted, ASCII-only JSON string, and how the reply bodies
 * built from such strings look. A table pairs each input with the exact bytes expected, and one
 * parameterised test runs every pair. The second test compares whole reply bodies, byte for byte.
 */
#include <rest/protocol/rest_json_text.h>

#include <gtest/gtest.h>

namespace ostrel::rest {
namespace {

struct EscapeCase {
    std::u16string text;
    std::string json;
};

class JsonStringEscaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscaping, WritesAsciiOnly) {
    const std::string json = JsonString(GetParam().text);
    EXPECT_EQ(json, GetParam().json);
    // Read as unsigned because plain char may be signed: a byte such as 0xE9 would then be
    // negative and pass the comparison.
    for (unsigned char c : json)
        EXPECT_LT(c, 128);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonStringEscaping,
                         ::testing::Values(EscapeCase{u"", "\"\""}, EscapeCase{u"abc", "\"abc\""},
                                           EscapeCase{u"a\"b", "\"a\\\"b\""}, EscapeCase{u"a\\b", "\"a\\\\b\""},
                                           EscapeCase{u"a/b", "\"a\\/b\""},
                                           EscapeCase{u"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
                                           EscapeCase{std::u16string(u"\0\x01\x1F", 3), "\"\\u0000\\u0001\\u001F\""},
                                           EscapeCase{u" ~\x7F", "\" ~\x7F\""},
                                           EscapeCase{u"\x80\xE9", "\"\\u0080\\u00E9\""},
                                           EscapeCase{u"\u20AC", "\"\\u20AC\""}, EscapeCase{u"\uFFFF", "\"\\uFFFF\""},
                                           EscapeCase{u"<img src=x onerror=alert(1)>&amp;",
                                                      "\"\\u003Cimg src=x onerror=alert(1)\\u003E\\u0026amp;\""},
                                           // Code units one by one, surrogate halves included.
                                           EscapeCase{u"\U0001F600", "\"\\uD83D\\uDE00\""}));

TEST(RestReplies, EnvelopesAndSessionExpiredBody) {
    EXPECT_EQ(ResultEnvelope(JsonString(u"abc")), "{\"result\":[\"abc\"]}");
    // JSON text passed as a string result is escaped again, so a client parses the reply twice to
    // reach the inner object.
    EXPECT_EQ(ResultEnvelope(JsonString(u"{\"result\":\"success\"}")),
              "{\"result\":[\"{\\\"result\\\":\\\"success\\\"}\"]}");
    EXPECT_EQ(ErrorReply(u"a/b \"c\""), "{\"error\":\"a\\/b \\\"c\\\"\"}");
    EXPECT_EQ(SessionExpiredBody(),
              "{\"SessionExpired\":\"The specified session has expired due to inactivity or was an invalid Session "
              "ID\"}");
}

} // namespace
} // namespace ostrel::rest
