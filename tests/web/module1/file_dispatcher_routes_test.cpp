// Static files through TWebModule1's whole dispatch: what the file dispatcher
// declines ends at the default action's redirect; its errors become 500 pages.

#include <app/web_module_unit1.h>

#include <platform/shared_file.h>
#include <web/isapi_request.h>

#include "fake_ecb.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

namespace ostrel::app {
namespace {

using testing::FakeEcb;

// Holds values, so the result outlives the fake server, which is local to Request.
struct Served {
    int status;
    FakeEcb::Reply reply;
    std::string contentType, sniffing, policy;
};

class FileRoutesTest : public ::testing::Test {
protected:
    // The files cover a listed type, types that are declined, a page in the templates folder and
    // an uploaded image. The extension's file name is set before DoCreate, as the module needs to
    // know its place by then.
    FileRoutesTest() {
        site.Write("OstrelHelper.dll", "library");
        site.Write("css/site.css", "body{}");
        site.Write("notes.txt", "text");
        site.Write("picture.bmp", "BM");
        site.Write("templates/ReverseString.html", "root page");
        site.Write("MobileLog/42/picture.png", "\x89PNG");
        module.SetExtensionFileName(site / "OstrelHelper.dll");
        module.DoCreate();
    }

    Served Request(const std::string &method, const std::string &path) {
        FakeEcb ecb;
        ecb.Method(method).PathInfo(path);
        web::TISAPIRequest request(ecb.Ecb());
        web::TISAPIResponse response(request);
        // A redirect has already been sent by the time HandleRequest returns, so only a handled
        // reply that is still waiting is sent here.
        if (module.HandleRequest(request, response) && !response.Sent())
            response.SendResponse();
        return {ecb.Status(), ecb.Captured(), ecb.HeaderValue("Content-Type"),
                ecb.HeaderValue("X-Content-Type-Options"), ecb.HeaderValue("Content-Security-Policy")};
    }

    // Declared before the module, so the folder is there first and is removed after the module is
    // gone.
    testing::TempFolder site;
    TWebModule1 module;
};

TEST_F(FileRoutesTest, DeclinedFilesAreRedirectedToTheRoot) {
    struct Row {
        const char *method, *path;
    };
    // The rows vary the method, then the file type, then the spelling of the templates folder:
    // plain, in capitals, with a backslash and behind a doubled slash.
    for (const Row &row :
         {Row{"POST", "/css/site.css"}, Row{"GET", "/picture.bmp"}, Row{"GET", "/notes.txt"},
          Row{"GET", "/templates/ReverseString.html"}, Row{"GET", "/TEMPLATES/ReverseString.html"},
          Row{"GET", "/templates\\ReverseString.html"}, Row{"GET", "//templates/ReverseString.html"}}) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        const auto served = Request(row.method, row.path);
        EXPECT_EQ(served.status, 302);
        EXPECT_EQ(served.reply.redirect, "/scripts/OstrelHelper.dll/");
    }
}

TEST_F(FileRoutesTest, ListedFilesAreServed) {
    const auto css = Request("GET", "/css/site.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.contentType, "text/css");
    EXPECT_EQ(css.reply.body, "body{}");
    // A listed type that does not exist is answered with 404 and not with the redirect. A path
    // that climbs out of the folder gets the same answer.
    EXPECT_EQ(Request("GET", "/css/missing.css").status, 404);
    EXPECT_EQ(Request("GET", "/../OstrelHelper.css").status, 404);
}

TEST_F(FileRoutesTest, AnUploadedImageIsServedSandboxed) {
    const auto image = Request("GET", "/MobileLog/42/picture.png");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.contentType, "image/x-png");
    EXPECT_EQ(image.reply.body, "\x89PNG");
    // The bytes came from a client, so the browser is told not to guess another type, and the
    // sandbox policy keeps scripts from running if the file is opened as a page.
    EXPECT_EQ(image.sniffing, "nosniff");
    EXPECT_EQ(image.policy, "sandbox");
}

TEST_F(FileRoutesTest, AFileHeldByAWriterGivesTheErrorPage) {
    // Has to stay alive during the request, since it is what holds the file open.
    auto writer = platform::SharedFile::OpenWrite(site / "css/site.css", false);
    const auto served = Request("GET", "/css/site.css");
    EXPECT_EQ(served.status, 500);
    // The page escapes the message as HTML, which is why the quotes are looked for as entities.
    // "/" binds tighter than "+", so the path is joined first.
    EXPECT_NE(served.reply.body.find("Cannot open file &quot;" + site / "css/site.css" + "&quot;. " +
                                     platform::kSharingViolationMessage),
              std::string::npos)
        << served.reply.body;
}

} // namespace
} // namespace ostrel::app
