#include "platform/json/json_document.h"

#include <platform/streams/text_buffer.h>

#include <gtest/gtest.h>

#include <string>

namespace ostrel::platform {
namespace {

TJSONDocument MustParse(std::string text) {
    TJSONParseError error;
    std::optional<TJSONDocument> document = TJSONDocument::Parse(text, &error);
    if (!document) {
        ADD_FAILURE() << "not parsed: " << text << " (" << error.Reason << " at " << error.Offset << ")";
        return std::move(*TJSONDocument::Parse("null"));
    }
    return std::move(*document);
}

TEST(JsonObject, MembersAreFoundByTheirExactNameAndTheFirstOfTwinsCounts) {
    const TJSONDocument document =
        MustParse(R"({"sessionid":"42","SessionId":"x","sessionid":"43","\u00e9t\u00e9":"summer"})");
    const TJSONObject *object = document.Root().AsObject();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->Count(), 4u);
    ASSERT_NE(object->GetValue(u"sessionid"), nullptr);
    EXPECT_EQ(object->GetValue(u"sessionid")->Value(), u"42");
    EXPECT_EQ(object->GetValue(u"SessionId")->Value(), u"x");
    EXPECT_EQ(object->GetValue(u"SESSIONID"), nullptr);
    EXPECT_EQ(object->GetValue(u"sessionid "), nullptr);
    EXPECT_EQ(object->GetValue(u"\u00e9t\u00e9")->Value(), u"summer");
    EXPECT_EQ(object->GetValue("sessionid")->Value(), u"42"); // by UTF-8 name
    EXPECT_EQ(object->GetValue(std::u16string_view(u"\xD800", 1)), nullptr);
    EXPECT_EQ(object->Pairs(2).Name(), u"sessionid");
    EXPECT_EQ(object->Pairs(2).JsonValue().Value(), u"43");
}

struct TextCase {
    const char *json;
    TJSONKind kind;
    std::u16string text;
};

const TextCase kTextCases[] = {
    {R"("plain")", TJSONKind::String, u"plain"},
    {R"("")", TJSONKind::String, u""},
    {R"("q\"b\\s\/n\n\t\u0000z")", TJSONKind::String, std::u16string(u"q\"b\\s/n\n\t\0z", 11)},
    {R"("\u00e9\u20ac\ud83d\ude00")", TJSONKind::String, u"\u00e9\u20ac\U0001F600"},
    {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", TJSONKind::String, u"\u00e9\u20ac\U0001F600"},
    {"42", TJSONKind::Number, u"42"},
    {"0", TJSONKind::Number, u"0"},
    {"-7", TJSONKind::Number, u"-7"},
    {"12345678901234567890123", TJSONKind::Number, u"12345678901234567890123"},
    {"-1.5e3", TJSONKind::Number, u"-1.5e3"},
    {"true", TJSONKind::True, u"true"},
    {"false", TJSONKind::False, u"false"},
    {"null", TJSONKind::Null, u"null"},
    {R"({"a":1})", TJSONKind::Object, u""},
    {"{}", TJSONKind::Object, u""},
    {"[1,2]", TJSONKind::Array, u""},
    {" \t\r\n[] \n", TJSONKind::Array, u""},
};

class JsonText : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonText, ValueReadsAsText) {
    const TextCase &c = GetParam();
    const TJSONDocument document = MustParse(c.json);
    EXPECT_EQ(document.Root().Kind(), c.kind);
    EXPECT_EQ(document.Root().Value(), c.text);
    // A member of that value reads the same.
    const TJSONDocument wrapped = MustParse(std::string(R"({"m":)") + c.json + "}");
    EXPECT_EQ(wrapped.Root().AsObject()->GetValue(u"m")->Value(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Values, JsonText, ::testing::ValuesIn(kTextCases));

TEST(JsonObject, ArraysKeepTheirElementsInOrder) {
    const TJSONDocument document = MustParse(R"([{"sessionid":"1"}, "two", 3, [], null])");
    const TJSONArray *array = document.Root().AsArray();
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->Count(), 5u);
    EXPECT_EQ(array->Items(0).AsObject()->GetValue(u"sessionid")->Value(), u"1");
    EXPECT_EQ(array->Items(1).AsString()->Utf8Text(), "two");
    EXPECT_EQ(array->Items(2).AsNumber()->JsonText(), "3");
    EXPECT_EQ(array->Items(3).AsArray()->Count(), 0u);
    EXPECT_TRUE(array->Items(4).IsNull());
    EXPECT_EQ(array->Items(4).AsObject(), nullptr);
}

TEST(JsonObject, TheDocumentCanBeMovedWithItsValues) {
    std::optional<TJSONDocument> parsed = TJSONDocument::Parse(R"({"k":"v"})");
    ASSERT_TRUE(parsed);
    TJSONDocument moved = std::move(*parsed);
    parsed.reset();
    EXPECT_EQ(moved.Root().AsObject()->Pairs(0).Utf8Name(), "k");
    EXPECT_EQ(moved.Root().AsObject()->GetValue(u"k")->Value(), u"v");
}

TEST(JsonObject, TextsEndingAnywhereInAVectorBlockParseWithinTheirBuffer) {
    // The scans read aligned 16-byte blocks: an unterminated string or
    // trailing blanks make them run into the block that holds the text's
    // end, at every offset. Under the sanitizers any read past the
    // buffer's room would be reported.
    for (std::size_t length = 0; length <= 64; ++length) {
        const std::string inside(length, 'a');
        const std::string blanks(length, ' ');
        struct Case {
            std::string text;
            bool valid;
        } cases[] = {
            {"\"" + inside + "\"", true},
            {"\"" + inside, false}, // the string runs to the end
            {"[1]" + blanks, true},
            {blanks + "[1]", true},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(TJSONDocument::Parse(c.text).has_value(), c.valid) << length << ": " << c.text;
            EXPECT_EQ(TJSONDocument::Parse(TTextBuffer(c.text)).has_value(), c.valid) << length << ": " << c.text;
        }
    }
}

TEST(JsonObject, NestingUpToTheLimitIsAccepted) {
    const std::size_t depth = TJSONDocument::kMaxDepth;
    EXPECT_TRUE(TJSONDocument::Parse(std::string(depth, '[') + std::string(depth, ']')));
    TJSONParseError error;
    EXPECT_FALSE(TJSONDocument::Parse(std::string(depth + 1, '[') + std::string(depth + 1, ']'), &error));
    EXPECT_EQ(error.Reason, "Objects and arrays nest too deeply.");
    // Far deeper text is refused as soon as the limit is passed.
    EXPECT_FALSE(TJSONDocument::Parse(std::string(1 << 20, '[')));
}

TEST(JsonObject, ValuesBeyondTheirMemoryBoundAreRefused) {
    std::string numbers = "[0";
    for (int i = 0; i < 999; ++i)
        numbers += ",0";
    numbers += ']';
    TJSONParseError error;
    EXPECT_FALSE(TJSONDocument::Parse(numbers, &error, 10000));
    EXPECT_EQ(error.Reason, "The values need too much memory.");
    EXPECT_FALSE(TJSONDocument::Parse(TTextBuffer(numbers), &error, 10000));
    const auto parsed = TJSONDocument::Parse(numbers, nullptr, 1000000);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Root().AsArray()->Count(), 1000u);
    // A string read in place costs its value, not its text.
    const std::string image = R"({"image":")" + std::string(1 << 20, 'A') + R"("})";
    EXPECT_TRUE(TJSONDocument::Parse(TTextBuffer(image), nullptr, 1000));
}

struct RefusedCase {
    const char *name;
    std::string json;
};
void PrintTo(const RefusedCase &c, std::ostream *os) {
    *os << c.name;
}

const RefusedCase kRefused[] = {
    {"empty", ""},
    {"blanks only", " \r\n"},
    {"unclosed object", "{"},
    {"member without value", R"({"a":})"},
    {"trailing comma", "[1,]"},
    {"second value", "{} {}"},
    {"zero byte after the value", std::string("{}\0{}", 5)},
    {"zero byte inside a string", std::string("\"a\0b\"", 5)},
    {"raw control character", "\"a\nb\""},
    {"single quotes", "'a'"},
    {"bare word", "sessionid"},
    {"leading zero", "012"},
    {"stray continuation byte", "\"\x80\""},
    {"overlong form", "\"\xC0\xAF\""},
    {"encoded surrogate", "\"\xED\xA0\x80\""},
    {"truncated sequence", "\"\xE2\x82\""},
    {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\""},
    {"invalid UTF-8 in a name", "{\"\xFF\":1}"},
    {"escaped lone high surrogate", R"("\ud800")"},
    {"escaped lone low surrogate", R"("\udc00")"},
    {"byte order mark", "\xEF\xBB\xBF{}"},
};

class JsonRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(JsonRefused, IsNotJsonText) {
    TJSONParseError error;
    EXPECT_FALSE(TJSONDocument::Parse(GetParam().json, &error));
    EXPECT_FALSE(error.Reason.empty());
    // A body read into a text buffer, which notes whether it is ASCII.
    TJSONParseError bufferError;
    EXPECT_FALSE(TJSONDocument::Parse(TTextBuffer(GetParam().json), &bufferError));
    EXPECT_EQ(bufferError.Reason, error.Reason);
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonRefused, ::testing::ValuesIn(kRefused), [](const auto &info) {
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(JsonObject, ALargeStringIsKeptWhole) {
    const std::string image(3 << 20, 'A');
    const TJSONDocument document = MustParse(R"({"image":")" + image + R"(","filename":"a.png"})");
    const TJSONValue *value = document.Root().AsObject()->GetValue(u"image");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Utf8Value(), image);
    EXPECT_EQ(document.Root().AsObject()->GetValue(u"filename")->Value(), u"a.png");
}

} // namespace
} // namespace ostrel::platform
