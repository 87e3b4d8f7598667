/*
 * Checks how a page producer finds its template, decodes it and fills in its tags. The fixture
 * ties a producer to a module whose library path sets the base folder, and its tag handler puts
 * each tag name in brackets so that replacements are easy to see. The tests write a template, call
 * Content() and compare the text; others cover path rules, open errors and file sharing.
 */
#include <web/page_producer.h>

#include <web/web_module.h>

#include <platform/code_page.h>
#include <platform/errors.h>
#include <platform/shared_file.h>

#include "temp_folder.h"

#include <gtest/gtest.h>

namespace ostrel::web {
namespace {

using testing::TempFolder;

class PageProducerTest : public ::testing::Test {
protected:
    // The producer is built on the module, so `module` must stay declared before it.
    PageProducerTest() : producer(module) {
        module.SetExtensionFileName(site / "OstrelHelper.dll");
        producer.HTMLFile = "templates/page.html";
        producer.OnHTMLTag = [this](TPageProducer &sender, TTag, const std::u16string &name, const TStrings &,
                                    std::u16string &replaceText) {
            // The handler is given the producer that raised the event, not a copy of it.
            EXPECT_EQ(&sender, &producer);
            replaceText = u"[" + name + u"]";
        };
    }

    TempFolder site;
    TWebModule module;
    TPageProducer producer;
};

TEST_F(PageProducerTest, TemplatePathRules) {
    const std::string folder = site.Path().string();
    // Relative names are joined to the extension folder. Backslashes become slashes before the
    // test for a rooted path, and a drive letter counts as rooted too.
    const std::pair<std::string, std::string> cases[] = {
        {"templates/ReverseString.html", folder + "/templates/ReverseString.html"},
        {"templates\\ReverseString.html", folder + "/templates/ReverseString.html"},
        {"page.html", folder + "/page.html"},
        {"/srv/other/page.html", "/srv/other/page.html"}, // from the root: as it stands
        {"\\srv\\page.html", "/srv/page.html"},
        {"//server/share/page.html", "//server/share/page.html"},
        {"C:\\pages\\page.html", "C:/pages/page.html"},
    };
    for (const auto &[file, expected] : cases) {
        producer.HTMLFile = file;
        EXPECT_EQ(producer.TemplatePath(), expected) << file;
    }
}

TEST_F(PageProducerTest, FillsInTheTemplateFromTheExtensionFolder) {
    site.Write("templates/page.html", "<p><#urlpath> and <#host></p>");
    EXPECT_EQ(producer.Content(), u"<p>[urlpath] and [host]</p>");
}

TEST_F(PageProducerTest, AByteOrderMarkMeansUtf8AndIsDropped) {
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows: the "caf" would otherwise become part of it.
    site.Write("templates/page.html", "\xEF\xBB\xBF"
                                      "caf\xC3\xA9 \xE2\x82\xAC <#t>");
    EXPECT_EQ(producer.Content(), u"caf\u00E9 \u20AC [t]");
}

TEST_F(PageProducerTest, WithoutAMarkTheTemplateIsAnsi) {
    site.Write("templates/page.html", "caf\xE9 \x80 \xC3\xA9");
    // Byte 80 is the euro sign in Windows-1252, and C3 A9 are two characters there, not one
    // accented letter.
    EXPECT_EQ(producer.Content(), u"caf\u00E9 \u20AC \u00C3\u00A9");
    site.Write("templates/page.html", "x\xEF\xBB\xBF"); // a mark that is not at the start is text
    EXPECT_EQ(producer.Content(), u"x\u00EF\u00BB\u00BF");
}

TEST_F(PageProducerTest, AMissingTemplateNamesItsFullPath) {
    try {
        // No template has been written in this test, so the open must fail. Without an exception,
        // the next line fails the test.
        producer.Content();
        FAIL() << "no error";
    } catch (const platform::EFOpenError &e) {
        EXPECT_EQ(e.Message(), u"Cannot open file \"" + platform::Utf8ToUtf16(site / "templates/page.html") +
                                   u"\". No such file or directory");
    }
}

TEST_F(PageProducerTest, TheTemplateIsReadAnewOnEveryCall) {
    site.Write("templates/page.html", "one");
    EXPECT_EQ(producer.Content(), u"one");
    site.Write("templates/page.html", "two <#t>");
    // Both the new text and its tag are picked up, so neither the file nor a scanned form of it is
    // kept between calls.
    EXPECT_EQ(producer.Content(), u"two [t]");
}

TEST_F(PageProducerTest, ReadersShareTheTemplateAndAWriterKeepsThemOut) {
    site.Write("templates/page.html", "shared");
    {
        // Held open during the call; the inner block releases it before the writer opens the file.
        platform::SharedFile reader = platform::SharedFile::OpenRead(site / "templates/page.html");
        EXPECT_EQ(producer.Content(), u"shared");
    }
    platform::SharedFile writer = platform::SharedFile::OpenWrite(site / "templates/page.html", false);
    EXPECT_THROW(producer.Content(), platform::EFOpenError);
    // Closing lifts the lock at once. The old text is still there, so this way of opening for
    // writing did not empty the file.
    writer.Close();
    EXPECT_EQ(producer.Content(), u"shared");
}

} // namespace
} // namespace ostrel::web
