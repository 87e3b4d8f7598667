/*
 * Checks the scanner that finds tags in a template and asks a handler for their replacement.
 * Expand() supplies a handler that answers with the name in brackets and can record the kind, name
 * and parameters it was given. The tests then compare the expanded text, for syntax, or the
 * recorded tags, for parameters and kinds.
 */
#include <web/template_scanner.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::web {
namespace {

struct SeenTag {
    TTag tag;
    std::u16string name;
    TStrings params;
};

// Replaces every tag by "[name]" and records what the handler saw.
std::u16string Expand(std::u16string_view text, std::vector<SeenTag> *seen = nullptr, bool strip = true) {
    return ExpandTemplate(
        text,
        [seen](TTag tag, const std::u16string &name, const TStrings &params, std::u16string &replaceText) {
            // The replacement starts out empty for each tag, so text from the one before cannot
            // leak into the next.
            EXPECT_TRUE(replaceText.empty());
            if (seen)
                seen->push_back({tag, name, params});
            replaceText = u"[" + name + u"]";
        },
        strip);
}

// Cuts each character down to its low byte, which is good enough for failure messages but garbles
// text beyond Latin-1.
std::string Narrow(const std::u16string &text) {
    return std::string(text.begin(), text.end());
}

TEST(TemplateScannerTest, SyntaxCases) {
    // Two outcomes are told apart: a valid name makes a tag, even with no closing bracket, while
    // anything else after the opening is copied unchanged.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"a<#urlpath>b", u"a[urlpath]b"},
        {u"<#UrlPath>", u"[UrlPath]"},            // the name as written
        {u"< #urlpath>", u"[urlpath]"},           // blanks between "<" and "#"
        {u"<# urlpath>", u"[urlpath]"},           // after "#"
        {u"<#urlpath >", u"[urlpath]"},           // before ">"
        {u"<\t\r\n#\n urlpath\n>", u"[urlpath]"}, // any character up to 32 is a blank
        {u"<#port name=value other>", u"[port]"},
        {u"<#a_1><#_b>", u"[a_1][_b]"},
        {u"<#x-y>", u"[x]"},                             // "-" ends the name and starts the parameters
        {u"<#host a=\">\" b='>'>after", u"[host]after"}, // ">" inside quotes does not end the tag
        {u"<#port\nspans=\"two\nlines\">!", u"[port]!"},
        {u"text <#servertime and no end", u"text [servertime]"}, // the rest of the template
        {u"<#1abc>", u"<#1abc>"},                                // a name begins with a letter or "_"
        {u"<# >", u"<# >"},
        {u"<#", u"<#"},
        {u"<", u"<"},
        {u"<p>a < b</p>", u"<p>a < b</p>"}, // ordinary markup is copied
        {u"<!-- <#host> -->", u"<!-- [host] -->"},
        {u"<<#host>", u"<[host]"},
        {u"", u""},
        {u"caf\u00E9 <#host> \u65E5", u"caf\u00E9 [host] \u65E5"},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(Expand(text), expected) << Narrow(text);
}

TEST(TemplateScannerTest, ParametersAreSplitOutsideQuotesWithTheQuotesRemoved) {
    std::vector<SeenTag> seen;
    Expand(u"<#port  a=1  b=\"two words\" 'c d'=x e=\"\"  >", &seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, u"port");
    // Quotes may surround any part of a parameter: the blank in 'c d' does not split it, and the
    // empty pair leaves "e=". Runs of blanks produce no empty entries.
    EXPECT_EQ(seen[0].params, (TStrings{u"a=1", u"b=two words", u"c d=x", u"e="}));

    seen.clear();
    // With stripping off the quotes stay in the text, but they still keep the blank from splitting
    // the parameter.
    Expand(u"<#port b=\"two words\">", &seen, false);
    EXPECT_EQ(seen[0].params, (TStrings{u"b=\"two words\""}));

    // Expand() appends to the list, so it has to be emptied before index 0 can mean the new tag.
    seen.clear();
    Expand(u"<#port>", &seen);
    EXPECT_TRUE(seen[0].params.empty());
}

TEST(TemplateScannerTest, TagKinds) {
    std::vector<SeenTag> seen;
    // Kinds are recognised without regard to case; a name that is none of the known kinds, such as
    // "urlpath", is Custom.
    Expand(u"<#urlpath><#LINK><#image><#Table><#imagemap><#object><#embed>", &seen);
    // Stops here on a wrong count, since the loop uses the same index for the seven expected
    // kinds.
    ASSERT_EQ(seen.size(), 7u);
    const TTag expected[] = {TTag::Custom,   TTag::Link,   TTag::Image, TTag::Table,
                             TTag::ImageMap, TTag::Object, TTag::Embed};
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].tag, expected[i]) << i;
}

TEST(TemplateScannerTest, AnEmptyReplacementRemovesTheTag) {
    // The handler leaves the replacement untouched, so the tag disappears together with its
    // parameters. A null handler below has the same effect.
    std::u16string page = ExpandTemplate(
        u"a<#unknown x=1>b", [](TTag, const std::u16string &, const TStrings &, std::u16string &) {}, true);
    EXPECT_EQ(page, u"ab");
    EXPECT_EQ(ExpandTemplate(u"a<#x>b", nullptr, true), u"ab");
}

} // namespace
} // namespace ostrel::web
