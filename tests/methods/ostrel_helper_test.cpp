/*
 * Checks the helper's text methods by direct calls, then the published description through which a
 * method is found by name and invoked with an array of arguments. An argument carries a text and a
 * pointer to a JSON value; the text methods use the first, the upload the second. Storing images
 * is not covered here, only how the upload treats its argument and where it takes the library's
 * path from.
 */
#include "extension_folder.h"

#include "app/ostrel_helper_methods.h"
#include "app/ostrel_helper_published.h"
#include "app/upload_session.h"

#include "platform/module_file_name.h"

#include <gtest/gtest.h>

namespace ostrel::app::testing {
namespace {

struct TextCase {
    std::u16string value;
    std::u16string reversed;
};

// Reversal goes by UTF-16 code unit, not by character: U+1F600 is D83D DE00, so with "x" before it
// the result is DE00, D83D, "x". The last case gives its length of 3 explicitly, because the
// literal would otherwise end at the zero character.
const TextCase kTexts[] = {
    {u"abc", u"cba"},
    {u"", u""},
    {u"a", u"a"},
    {u"\u00e9t\u00e9", u"\u00e9t\u00e9"},
    // The halves of a surrogate pair change places.
    {u"x\U0001F600", std::u16string{0xDE00, 0xD83D, u'x'}},
    // A combining mark comes before the letter it belonged to.
    {u"e\u0301!", u"!\u0301e"},
    {std::u16string(u"a\0b", 3), std::u16string(u"b\0a", 3)},
};

class TextMethods : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextMethods, EchoKeepsAndReverseTurnsTheCodeUnits) {
    TOstrelHelper helper;
    EXPECT_EQ(helper.EchoString(GetParam().value), GetParam().value);
    EXPECT_EQ(helper.ReverseString(GetParam().value), GetParam().reversed);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextMethods, ::testing::ValuesIn(kTexts));

TEST(PublishedMethods, DescribeTheThreeMethodsWithTheirParameters) {
    const TPublishedClass &published = TOstrelHelperClass();
    EXPECT_EQ(published.Name, u"TOstrelHelper");
    // Stops the test here on another count, since the loop below indexes three entries.
    ASSERT_EQ(published.Methods.size(), 3u);
    const std::u16string_view names[] = {u"EchoString", u"ReverseString", u"updateUploadImage"};
    const std::u16string_view inputs[] = {u"Value", u"Value", u"jsonObj"};
    const std::u16string_view types[] = {u"string", u"string", u"TJSONObject"};
    for (std::size_t i = 0; i < 3; ++i) {
        const TPublishedMethod &method = published.Methods[i];
        EXPECT_EQ(method.Name, names[i]);
        ASSERT_EQ(method.Parameters.size(), 2u);
        EXPECT_EQ(method.Parameters[0].Name, inputs[i]);
        EXPECT_EQ(method.Parameters[0].Direction, TParameterDirection::Input);
        EXPECT_EQ(method.Parameters[0].TypeName, types[i]);
        EXPECT_EQ(method.Parameters[1].Name, u"ReturnValue");
        EXPECT_EQ(method.Parameters[1].Direction, TParameterDirection::ReturnValue);
        EXPECT_EQ(method.Parameters[1].TypeName, u"string");
        // Compares addresses: the lookup has to return the entry of the published list itself, not
        // an equal copy.
        EXPECT_EQ(FindPublishedMethod(names[i]), &method);
    }
    // The lookup respects letter case and wants the whole name; "UploadImage" is only the tail of
    // "updateUploadImage".
    EXPECT_EQ(FindPublishedMethod(u"echostring"), nullptr);
    EXPECT_EQ(FindPublishedMethod(u"UploadImage"), nullptr);
}

TEST(PublishedMethods, InvokeRunsTheMethodOnTheInstance) {
    TOstrelHelper helper;
    const TMethodArgument text{u"abc", nullptr};
    EXPECT_EQ(FindPublishedMethod(u"EchoString")->Invoke(helper, {&text, 1}), u"abc");
    EXPECT_EQ(FindPublishedMethod(u"ReverseString")->Invoke(helper, {&text, 1}), u"cba");
    // An argument with neither text nor JSON value counts as an empty text, whereas an empty
    // argument list is an error.
    const TMethodArgument none{};
    EXPECT_EQ(FindPublishedMethod(u"EchoString")->Invoke(helper, {&none, 1}), u"");
    EXPECT_THROW(FindPublishedMethod(u"EchoString")->Invoke(helper, {}), EMethodArgumentError);
}

TEST(PublishedMethods, UploadWithoutAnObjectFails) {
    TOstrelHelper helper;
    const TPublishedMethod *upload = FindPublishedMethod(u"updateUploadImage");
    std::optional<platform::TJSONDocument> text = platform::TJSONDocument::Parse(R"("{\"sessionid\":\"42\"}")");
    // In turn: nothing at all, an object written out as text, and a JSON value that is a string
    // holding such an object. None is parsed a second time to obtain an object.
    const TMethodArgument cases[] = {{u"", nullptr}, {u"{\"sessionid\":\"42\"}", nullptr}, {u"", &text->Root()}};
    for (const TMethodArgument &argument : cases)
        EXPECT_EQ(Call([&] {
                      return upload->Invoke(helper, {&argument, 1});
                  }),
                  (Outcome{"EMethodArgumentError", "updateUploadImage needs a JSON object."}));
}

TEST(PublishedMethods, TheUploadMethodWorksFromTheLoadedModulesPath) {
    // The test program is the module here; its name is no "OstrelHelper.dll",
    // so the session path is the program's own path.
    std::optional<platform::TJSONDocument> body = platform::TJSONDocument::Parse(R"({"sessionid":"42"})");
    TOstrelHelper helper;
    // Points into body, which therefore has to outlive the call.
    const TMethodArgument argument{u"", &body->Root()};
    // The object has neither image nor filename, and still gets a reply instead of an error: the
    // session is judged before those members are needed.
    EXPECT_EQ(FindPublishedMethod(u"updateUploadImage")->Invoke(helper, {&argument, 1}),
              InvalidSessionReply(platform::Utf8ToUtf16(platform::ModuleFileName())));
}

} // namespace
} // namespace ostrel::app::testing
