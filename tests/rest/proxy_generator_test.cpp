// The proxy generator's selection rules, file format and writing.

#include "proxy_generator_fixture.h"
#include "temp_folder.h"

#include <rest/proxy/ds_proxy_generator.h>
#include <rest/proxy/js_rest_proxy_writer.h>

#include <platform/code_page.h>
#include <platform/errors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace ostrel::testing {
namespace {

using rest::TDSJavaScriptRESTProxyWriter;
using rest::TDSProxyGenerator;

// Flattens the selection to "Class.Method" strings in order, such as "TSample.Reset". A class
// whose method list is empty adds nothing, so these comparisons cannot tell it from a class that
// was dropped.
std::vector<std::string> Names(const std::vector<rest::TDSClassInfo> &classes) {
    std::vector<std::string> out;
    for (const auto &cls : classes)
        for (const auto &m : cls.Methods)
            out.push_back(platform::Utf16ToUtf8(cls.Name + u"." + m.Name));
    return out;
}

class ProxyGeneratorTest : public ::testing::Test {
protected:
    // Returns a separate generator by value, so a test can change its settings freely. It still
    // points at the fixture's provider, which must outlive it.
    TDSProxyGenerator Generator() {
        TDSProxyGenerator g;
        g.ExcludeClasses = u"DSMetadata";
        g.MetaDataProvider = &provider;
        g.TargetDirectory = folder.Path().string();
        g.TargetUnitName = "serverfunctions.js";
        return g;
    }
    std::vector<std::filesystem::path> FolderEntries() const {
        std::vector<std::filesystem::path> out;
        for (const auto &e : std::filesystem::directory_iterator(folder.Path()))
            out.push_back(e.path().filename());
        return out;
    }

    StaticMetaDataProvider provider{SampleServerClasses()};
    TempFolder folder;
};

TEST(ProxyCallTest, VerbAndRequestNameByPrefix) {
    struct Row {
        std::u16string_view cls, method, verb, name;
    };
    // A known prefix sets the verb and is cut from the request name: updateUploadImage gives POST
    // and UploadImage. A bare update has no remainder and stays a GET under its full name. DSAdmin
    // and DSMetadata take the verb but keep the prefix, and that class match is case-sensitive, so
    // dsadmin ends up with Setting.
    for (const Row &row : {Row{u"TOstrelHelper", u"EchoString", u"GET", u"EchoString"},
                           Row{u"TOstrelHelper", u"updateUploadImage", u"POST", u"UploadImage"},
                           Row{u"TOstrelHelper", u"acceptOrder", u"PUT", u"Order"},
                           Row{u"TOstrelHelper", u"cancelOrder", u"DELETE", u"Order"},
                           Row{u"TOstrelHelper", u"UpdateOrder", u"POST", u"Order"}, // the server's lookup ignores case
                           Row{u"TOstrelHelper", u"update", u"GET", u"update"},      // nothing left after the prefix
                           Row{u"TOstrelHelper", u"updater", u"POST", u"r"},
                           Row{u"DSAdmin", u"updateSetting", u"POST", u"updateSetting"},
                           Row{u"DSMetadata", u"cancelThing", u"DELETE", u"cancelThing"},
                           Row{u"dsadmin", u"updateSetting", u"POST", u"Setting"}}) {
        const auto call = TDSJavaScriptRESTProxyWriter::CallOf(row.cls, row.method);
        EXPECT_EQ(call.Verb, row.verb) << platform::Utf16ToUtf8(row.method);
        EXPECT_EQ(call.RequestName, row.name) << platform::Utf16ToUtf8(row.method);
    }
}

TEST(ProxyCallTest, SupportedTypes) {
    for (auto type :
         {u"string", u"String", u"TJSONObject", u"tjsonarray", u"Integer", u"Boolean", u"Double", u"TDateTime"})
        EXPECT_TRUE(TDSJavaScriptRESTProxyWriter::SupportsType(type)) << platform::Utf16ToUtf8(type);
    // The empty name and "strings" show that the whole type name must match, while the list above
    // shows that case does not count.
    for (auto type : {u"TStream", u"TDBXReader", u"TDataSet", u"TParams", u"", u"strings"})
        EXPECT_FALSE(TDSJavaScriptRESTProxyWriter::SupportsType(type)) << platform::Utf16ToUtf8(type);
}

// Methods drop out for three reasons: DSMetadata is excluded by class, AS_ApplyUpdates by the
// default method rule, and GetServerClasses, GetStream and Download by their unsupported return
// types. TOnlyStreams loses its one method and so leaves no name.
TEST_F(ProxyGeneratorTest, DefaultSelection) {
    EXPECT_EQ(Names(Generator().SelectedClasses()),
              (std::vector<std::string>{"DSAdmin.GetPlatformName", "DSAdmin.updateSetting", "TOstrelHelper.EchoString",
                                        "TOstrelHelper.ReverseString", "TOstrelHelper.updateUploadImage",
                                        "TSample.acceptThing", "TSample.cancelItem", "TSample.Reset"}));
}

TEST_F(ProxyGeneratorTest, SettingsReplaceTheDefaultExclusions) {
    struct Row {
        std::u16string excludeClasses, excludeMethods, includeClasses, includeMethods;
        std::vector<std::string> expected;
    };
    // Lists split on semicolons or commas, a blank after the separator is ignored, and matching
    // ignores case with * and ? as wildcards. A method pattern may name the class too:
    // tsample.RES?T selects TSample.Reset. Unsupported types stay out even when the method
    // exclusions are replaced, so GetStream is absent from the *Thing row.
    const std::vector<Row> rows = {
        // An explicit class list lets DSMetadata in; an empty one keeps it out.
        {u"DSAdmin; TSample",
         u"",
         u"",
         u"",
         {"DSMetadata.GetDatabase", "TOstrelHelper.EchoString", "TOstrelHelper.ReverseString",
          "TOstrelHelper.updateUploadImage"}},
        {u"", u"", u"DS*", u"", {"DSAdmin.GetPlatformName", "DSAdmin.updateSetting"}},
        // An explicit method list lets AS_* methods in.
        {u"DSAdmin,TOstrelHelper,DSMetadata",
         u"*Thing",
         u"",
         u"",
         {"TSample.AS_ApplyUpdates", "TSample.cancelItem", "TSample.Reset"}},
        {u"", u"", u"", u"*String", {"TOstrelHelper.EchoString", "TOstrelHelper.ReverseString"}},
        {u"", u"", u"", u"tsample.RES?T", {"TSample.Reset"}},
    };
    for (const auto &row : rows) {
        auto g = Generator();
        // All four are assigned even when empty, because Generator() presets ExcludeClasses to
        // DSMetadata, which would hide the default rule under test.
        g.ExcludeClasses = row.excludeClasses;
        g.ExcludeMethods = row.excludeMethods;
        g.IncludeClasses = row.includeClasses;
        g.IncludeMethods = row.includeMethods;
        EXPECT_EQ(Names(g.SelectedClasses()), row.expected) << platform::Utf16ToUtf8(
            row.excludeClasses + u"|" + row.excludeMethods + u"|" + row.includeClasses + u"|" + row.includeMethods);
    }
}

TEST_F(ProxyGeneratorTest, FileIsUtf8WithMarkAndCrLf) {
    Generator().Write();
    const std::string text = ReadWholeFile(folder.Path() / "serverfunctions.js");
    // Stops here on a short file, since the substr near the end would otherwise start from a
    // wrapped-around position.
    ASSERT_GE(text.size(), 5u);
    EXPECT_EQ(text.substr(0, 5), "\xEF\xBB\xBF//");
    std::size_t lines = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        ++lines;
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
    }
    EXPECT_GT(lines, 20u);
    EXPECT_EQ(text.substr(text.size() - 4), "};\r\n");
}

TEST_F(ProxyGeneratorTest, NonAsciiNamesAreWrittenAsUtf8) {
    StaticMetaDataProvider named(
        {{u"TCaf\u00e9",
          {{u"Gr\u00fc\u00dfe", {{u"ReturnValue", rest::TDSParameterDirection::ReturnValue, u"string"}}}}}});
    auto g = Generator();
    g.MetaDataProvider = &named;
    g.Write();
    const std::string text = ReadWholeFile(folder.Path() / "serverfunctions.js");
    EXPECT_NE(text.find("function TCaf\xC3\xA9(connectionInfo)"), std::string::npos);
    // The literal is split because a hex escape takes every following hex digit, so an e right
    // after \x9F would join the escape.
    EXPECT_NE(text.find("\"Gr\xC3\xBC\xC3\x9F"
                        "e\""),
              std::string::npos);
}

TEST_F(ProxyGeneratorTest, OutputNameKeepsItsCaseAndGetsJsOnlyWithoutExtension) {
    auto g = Generator();
    g.TargetDirectory = folder.Path().string() + "/";
    g.TargetUnitName = "ServerFunctions.JS";
    EXPECT_EQ(g.OutputFileName(), (folder.Path() / "ServerFunctions.JS").string());
    g.TargetUnitName = "proxy";
    EXPECT_EQ(g.OutputFileName(), (folder.Path() / "proxy.js").string());
    g.Write();
    EXPECT_TRUE(std::filesystem::exists(folder.Path() / "proxy.js"));
}

TEST_F(ProxyGeneratorTest, ReplacesAnOldFileAndLeavesNoTemporaryFile) {
    { std::ofstream(folder.Path() / "serverfunctions.js") << "old"; }
    Generator().Write();
    EXPECT_EQ(ReadWholeFile(folder.Path() / "serverfunctions.js").substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(FolderEntries(), std::vector<std::filesystem::path>{"serverfunctions.js"});
}

TEST_F(ProxyGeneratorTest, MissingFolderRaisesCreateErrorNamingTheFile) {
    auto g = Generator();
    g.TargetDirectory = (folder.Path() / "js").string();
    const std::string expected = "Cannot create file \"" + (folder.Path() / "js" / "serverfunctions.js").string() +
                                 "\". No such file or directory";
    try {
        g.Write();
        FAIL() << "no error";
    } catch (const platform::EFCreateError &e) {
        EXPECT_EQ(platform::Utf16ToUtf8(e.Message()), expected);
    }
    EXPECT_TRUE(FolderEntries().empty());
}

TEST_F(ProxyGeneratorTest, FolderInPlaceOfTheFileRaisesCreateError) {
    std::filesystem::create_directory(folder.Path() / "serverfunctions.js");
    EXPECT_THROW(Generator().Write(), platform::EFCreateError);
    EXPECT_EQ(FolderEntries(), std::vector<std::filesystem::path>{"serverfunctions.js"});
}

TEST_F(ProxyGeneratorTest, FailedReadingLeavesTheCurrentFileAlone) {
    { std::ofstream(folder.Path() / "serverfunctions.js") << "current"; }
    // StaticMetaDataProvider calls this hook before returning its classes, so Write fails while it
    // has no data yet. The old text and the single folder entry then show that nothing was
    // touched.
    provider.OnRead = [] { throw platform::Exception(u"metadata unavailable"); };
    EXPECT_THROW(Generator().Write(), platform::Exception);
    EXPECT_EQ(ReadWholeFile(folder.Path() / "serverfunctions.js"), "current");
    EXPECT_EQ(FolderEntries().size(), 1u);
}

TEST_F(ProxyGeneratorTest, MissingProviderOrUnknownWriterRaises) {
    auto g = Generator();
    g.Writer = u"Delphi DataSnap";
    EXPECT_THROW(g.Write(), platform::Exception);
    // A known writer name is set again before the provider is cleared, so the last throw comes
    // from the null provider and not from the name.
    g.Writer = u"java script rest";
    EXPECT_NO_THROW(g.Write());
    g.MetaDataProvider = nullptr;
    EXPECT_THROW(g.Write(), platform::Exception);
}

// Three threads make 30 writes each to one target while this thread rereads it, so a partly
// written or absent file shows up as a size or text mismatch. The threads share the provider,
// which ReadClasses leaves unchanged because it returns a copy.
TEST_F(ProxyGeneratorTest, ReadersNeverSeeAPartialFileWhileWritersReplaceIt) {
    Generator().Write();
    const std::string whole = ReadWholeFile(folder.Path() / "serverfunctions.js");
    // Size is compared for the whole file but text just from this first bare comment line on, so
    // the time line may change its characters but not its length.
    const std::size_t headerEnd = whole.find("\r\n//\r\n"); // the time line may differ between writes
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i)
        writers.emplace_back([&] {
            for (int n = 0; n < 30; ++n)
                Generator().Write();
        });
    // Joins the writers off the main thread and then sets stop, so reading goes on until the last
    // write is done.
    std::thread stopper([&] {
        for (auto &w : writers)
            w.join();
        stop = true;
    });
    int reads = 0;
    // The reads == 0 part forces at least one read even when the writers finish first.
    while (!stop || reads == 0) {
        const std::string seen = ReadWholeFile(folder.Path() / "serverfunctions.js");
        ASSERT_EQ(seen.size(), whole.size());
        ASSERT_EQ(seen.substr(headerEnd), whole.substr(headerEnd));
        ++reads;
    }
    // Once stopper has ended the writers have too, so the count below cannot catch a file still in
    // progress.
    stopper.join();
    EXPECT_EQ(FolderEntries().size(), 1u);
}

} // namespace
} // namespace ostrel::testing
