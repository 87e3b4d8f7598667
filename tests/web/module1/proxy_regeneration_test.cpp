// WebFileDispatcher1BeforeDispatch: serverfunctions.js is written when it is
// asked for and missing or older than the extension file, then served.

#include <app/web_module_unit1.h>

#include <web/isapi_request.h>

#include "fake_ecb.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace ostrel::app {
namespace {

using testing::FakeEcb;

// Lies in the past, so a proxy written during a test gets a later time from the real clock and
// counts as newer than the extension. The tests place their own proxies relative to it.
constexpr std::time_t kExtensionTime = 1700000000;

struct Served {
    int status;
    std::string body, contentType, contentLength;
};

class ProxyRegenerationTest : public ::testing::Test {
protected:
    // The js folder is made here because the module does not create it; without it the proxy
    // cannot be written.
    ProxyRegenerationTest() {
        site.Write("OstrelHelper.dll", "library");
        SetTime("OstrelHelper.dll", kExtensionTime);
        std::filesystem::create_directories(site.Path() / "js");
        module.SetExtensionFileName(site / "OstrelHelper.dll");
        module.DoCreate();
    }

    void SetTime(const std::string &relative, std::time_t seconds) {
        // Sets access and modification time alike, in whole seconds, so that two files can be
        // given exactly equal times.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        // A failure here leaves SetTime alone and marks the test as failed; the caller goes on.
        ASSERT_EQ(::utimensat(AT_FDCWD, (site / relative).c_str(), times, 0), 0);
    }
    // Reads in binary so that the mark and the line ends are compared as they are. A missing file
    // gives an empty string.
    std::string OnDisk(const std::string &relative) {
        std::ifstream in(site / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    Served Request(const std::string &path, const std::string &method = "GET") {
        // Each request has its own fake server, while the module is the same throughout a test, as
        // it would be for a host sending it several requests.
        FakeEcb ecb;
        ecb.Method(method).PathInfo(path);
        web::TISAPIRequest request(ecb.Ecb());
        web::TISAPIResponse response(request);
        if (module.HandleRequest(request, response) && !response.Sent())
            response.SendResponse();
        return {ecb.Status(), ecb.Captured().body, ecb.HeaderValue("Content-Type"), ecb.HeaderValue("Content-Length")};
    }

    testing::TempFolder site;
    TWebModule1 module;
};

TEST_F(ProxyRegenerationTest, FirstRequestWritesTheProxyAndServesItWithoutTheMark) {
    const auto reply = Request("/js/serverfunctions.js");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(reply.body.substr(0, 4), "//\r\n"); // the first comment line, no mark before it
    // The module's own server describes its classes.
    EXPECT_NE(reply.body.find("function DSAdmin(connectionInfo)"), std::string::npos);
    EXPECT_NE(reply.body.find("function TOstrelHelper(connectionInfo)"), std::string::npos);
    EXPECT_NE(reply.body.find("this.updateUploadImage = function(jsonObj)"), std::string::npos);
    EXPECT_NE(reply.body.find("this.ReverseString_URL = function(Value)"), std::string::npos);
    EXPECT_EQ(reply.body.find("DSMetadata"), std::string::npos);
    EXPECT_NE(reply.body.find("var JSProxyClassList"), std::string::npos);
    // The file starts with the three bytes of the UTF-8 mark, which the reply leaves out; the rest
    // must be the same byte for byte.
    EXPECT_EQ(OnDisk("js/serverfunctions.js"), "\xEF\xBB\xBF" + reply.body);
}

TEST_F(ProxyRegenerationTest, AProxyNotOlderThanTheExtensionIsServedAsItIs) {
    // Equal times count as current, so only a proxy that is strictly older is replaced.
    for (std::time_t proxyTime : {kExtensionTime, kExtensionTime + 60}) {
        site.Write("js/serverfunctions.js", "// kept");
        // Has to follow the write, which stamps the file with the present time.
        SetTime("js/serverfunctions.js", proxyTime);
        EXPECT_EQ(Request("/js/serverfunctions.js").body, "// kept");
    }
}

TEST_F(ProxyRegenerationTest, AProxyOlderThanTheExtensionIsWrittenAnew) {
    site.Write("js/serverfunctions.js", "// stale");
    // One second is enough to make the proxy stale.
    SetTime("js/serverfunctions.js", kExtensionTime - 1);
    const auto reply = Request("/js/serverfunctions.js");
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("JSProxyClassList"), std::string::npos);
    // The new file is newer than the extension, so the next request keeps it.
    site.Write("OstrelHelper.dll", "library");
    // Writing the library again stamped it with the present, so the old time is put back to keep
    // it behind the new proxy.
    SetTime("OstrelHelper.dll", kExtensionTime);
    const std::string written = OnDisk("js/serverfunctions.js");
    // Drops the three bytes of the mark, which are on disk but not in the reply.
    EXPECT_EQ(Request("/js/serverfunctions.js").body, written.substr(3));
}

TEST_F(ProxyRegenerationTest, UnreadableExtensionTimeServesTheFileOnDisk) {
    site.Write("js/serverfunctions.js", "// on disk");
    // So old that the proxy would be replaced if the times could be compared. With the library
    // removed there is nothing to compare with, and the file is served as it stands.
    SetTime("js/serverfunctions.js", 1);
    std::filesystem::remove(site.Path() / "OstrelHelper.dll");
    EXPECT_EQ(Request("/js/serverfunctions.js").body, "// on disk");
}

TEST_F(ProxyRegenerationTest, EveryLetterCaseNamesTheOneLowerCaseFile) {
    struct Case {
        const char *asked, *file;
    };
    // The first two rows lead to the same file: the first writes it, and the second finds it newer
    // than the extension. The third asks in the site's root, so the proxy is not tied to the js
    // folder.
    for (const Case c :
         {Case{"js/SERVERFUNCTIONS.JS", "js/serverfunctions.js"},
          Case{"js/ServerFunctions.js", "js/serverfunctions.js"}, Case{"SerVerFunctionS.jS", "serverfunctions.js"}}) {
        SCOPED_TRACE(c.asked);
        const auto reply = Request(std::string("/") + c.asked);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, "text/javascript; charset=utf-8");
        EXPECT_NE(reply.body.find("JSProxyClassList"), std::string::npos);
        EXPECT_EQ(OnDisk(c.file), "\xEF\xBB\xBF" + reply.body);
    }
    // The default iterator marks the end, so this counts the entries. Where file names are
    // case-sensitive, a proxy written under the spelling asked for would make it more than one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(site.Path() / "js"), {}), 1);

    // A current lower-case file answers for every spelling, unwritten.
    site.Write("js/serverfunctions.js", "// kept");
    SetTime("js/serverfunctions.js", kExtensionTime + 60);
    EXPECT_EQ(Request("/js/SERVERFUNCTIONS.js").body, "// kept");
    EXPECT_FALSE(std::filesystem::exists(site.Path() / "js/SERVERFUNCTIONS.js"));
}

// HEAD goes through the same writing step as GET, so the length it reports is that of the fresh
// proxy.
TEST_F(ProxyRegenerationTest, HeadWritesTheProxyAndSendsOnlyItsLength) {
    const auto reply = Request("/js/serverfunctions.js", "HEAD");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    const std::string written = OnDisk("js/serverfunctions.js");
    // Stops the test before the subtraction below, which would wrap around for an empty file
    // because sizes are unsigned.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(reply.contentLength, std::to_string(written.size() - 3));
}

TEST_F(ProxyRegenerationTest, OtherFileNamesAreNeverWritten) {
    // Names that differ, that have something in front, or that merely begin alike: the whole file
    // name has to fit, not a part of it.
    for (const char *path : {"/js/other.js", "/js/xserverfunctions.js", "/js/serverfunctions.jsx.js"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Request(path).status, 404);
        // The leading slash is cut off because joining an absolute path would replace the site's
        // path instead of extending it.
        EXPECT_FALSE(std::filesystem::exists(site.Path() / std::string(path).substr(1)));
    }
}

TEST_F(ProxyRegenerationTest, MissingJsFolderAnswers500NamingTheFile) {
    // Takes away the folder the fixture made, so that neither folder of the loop exists.
    std::filesystem::remove_all(site.Path() / "js");
    // The second folder's name holds what a message format would take for its own.
    for (const std::string folder : {"js", "js%s"}) {
        SCOPED_TRACE(folder);
        const auto reply = Request("/" + folder + "/serverfunctions.js");
        EXPECT_EQ(reply.status, 500);
        EXPECT_NE(reply.body.find("<h1>Internal Application Error</h1>"), std::string::npos);
        // The file name must come back unchanged. If it were taken as part of a format, the "%s"
        // in the second folder would be lost or replaced.
        EXPECT_NE(reply.body.find("Cannot create file &quot;" + site / (folder + "/serverfunctions.js") +
                                  "&quot;. No such file or directory"),
                  std::string::npos)
            << reply.body;
        EXPECT_FALSE(std::filesystem::exists(site.Path() / folder));
    }
}

TEST_F(ProxyRegenerationTest, AProxyThatCannotBeDescribedIsNotWritten) {
    // Without a server there are no classes to describe. The failure must come before the file is
    // created: an empty proxy left behind would be newer than the extension and be served from
    // then on.
    module.DSServerMetaDataProvider1.Server = nullptr;
    const auto reply = Request("/js/serverfunctions.js");
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(std::filesystem::is_empty(site.Path() / "js"));
}

} // namespace
} // namespace ostrel::app
