/*
 * Sends requests through the application's web module and checks the replies a client would get.
 * The fixture lays out a site folder and points a request handler at it; Serve() fills in a fake
 * server block, lets the handler dispatch the request to a module instance, and returns the result
 * with the captured reply. Many tests overwrite a template first, so that the body shows just the
 * page or tag in question. Two tests build a module directly to look at its dispatchers, actions
 * and producers. Instances are reused between requests, so state left by one request could reach
 * the next.
 */
#include <app/web_module_unit1.h>

#include <web/isapi_request.h>
#include <web/web_request_handler.h>

#include <platform/code_page.h>

#include "fake_ecb.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

namespace ostrel::app {
namespace {

using testing::FakeEcb;
using testing::TempFolder;

// Holds values rather than references, because the fake server block is gone once Serve() returns.
struct Served {
    bool handled;
    int status;
    FakeEcb::Reply reply;
};

// A site folder with copies of the real templates, served by a module pool of
// TWebModule1 instances as the application sets it up.
class WebModule1Test : public ::testing::Test {
protected:
    // The templates are copied, so a test may overwrite or remove them without touching the real
    // ones or another test's folder.
    WebModule1Test() {
        std::filesystem::create_directories(site.Path() / "templates");
        for (const char *name : {"ReverseString.html", "ServerFunctionInvoker.html"})
            std::filesystem::copy_file(std::filesystem::path(OSTREL_TEMPLATE_DIR) / name,
                                       site.Path() / "templates" / name);
        // Counting here shows how many instances the handler had to build: a count of 1 after
        // several requests means that one instance served them all.
        handler.WebModuleClass = [this] {
            ++built;
            return NewWebModule1();
        };
        // Only the folder of this path matters to these tests, as templates are looked up from
        // there; no library of that name is created.
        handler.ExtensionFileName = site / "OstrelHelper.dll";
    }

    // The block is declared first, so it outlives the request and the response that work on it.
    // `setup` changes the fake's defaults; whatever it leaves alone keeps the default value.
    Served Serve(const std::function<void(FakeEcb &)> &setup) {
        FakeEcb ecb;
        setup(ecb);
        web::TISAPIRequest request(ecb.Ecb());
        web::TISAPIResponse response(request);
        bool handled = handler.HandleRequest(request, response);
        return {handled, ecb.Status(), ecb.Captured()};
    }
    // The default address counts as local, so a test about remote callers has to pass another one.
    Served Get(const std::string &path, const std::string &remoteAddr = "127.0.0.1") {
        return Serve([&](FakeEcb &ecb) { ecb.PathInfo(path).RemoteAddr(remoteAddr); });
    }

    // Declared before the handler, so the folder is removed only after the handler and the modules
    // it holds are gone.
    TempFolder site;
    web::TWebRequestHandler handler;
    // The factory lambda reaches this through `this`, so it counts for one test only: each test
    // gets a fresh fixture.
    int built = 0;
};

TEST_F(WebModule1Test, TheRootPageAnswersTheEmptyPathSlashAndReverseStringInAnyCase) {
    // The two templates get different text, so a path routed to the wrong producer shows up in the
    // body.
    site.Write("templates/ReverseString.html", "root page of <#urlpath>");
    site.Write("templates/ServerFunctionInvoker.html", "invoker page");
    for (const char *path : {"", "/", "/ReverseString", "/reversestring", "/REVERSESTRING"}) {
        Served served = Get(path);
        EXPECT_TRUE(served.handled) << path;
        EXPECT_EQ(served.reply.statusText, "200 OK") << path;
        // The tag yields the script name alone, without the path that followed it in the request.
        EXPECT_EQ(served.reply.body, "root page of /scripts/OstrelHelper.dll") << path;
        EXPECT_EQ(served.reply.redirect, "") << path;
    }
}

TEST_F(WebModule1Test, RootPageGoesOutAsHtmlWithItsLength) {
    site.Write("templates/ReverseString.html", "root");
    Served served = Get("/");
    EXPECT_EQ(served.reply.statusCode, 200u);
    // The length is that of the four bytes in "root", and the blank line ends the header block.
    EXPECT_EQ(served.reply.headers, "Content-Type: text/html\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(served.reply.headerCalls, 1);
}

TEST_F(WebModule1Test, TheInvokerPageIsForLocalCallersOnly) {
    site.Write("templates/ServerFunctionInvoker.html", "invoker page");
    const std::pair<const char *, bool> callers[] = {
        {"127.0.0.1", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"192.168.1.5", false},
        {"127.0.0.2", false},
        {"::ffff:127.0.0.1", false},
        {"", false},
        {"127.0.0.1 ", false},
        {"::1%lo", false},
    };
    for (const auto &[address, local] : callers) {
        for (const char *path : {"/ServerFunctionInvoker", "/serverfunctioninvoker"}) {
            Served served = Get(path, address);
            EXPECT_TRUE(served.handled);
            if (local) {
                EXPECT_EQ(served.status, 200) << address;
                EXPECT_EQ(served.reply.body, "invoker page") << address;
            } else {
                EXPECT_EQ(served.status, 302) << address;
                EXPECT_EQ(served.reply.redirect, "/scripts/OstrelHelper.dll/") << address;
                // No header call means that no page went out along with the redirect.
                EXPECT_EQ(served.reply.headerCalls, 0) << address;
            }
        }
    }
    // A caller without any REMOTE_ADDR at all is not local either.
    Served served = Serve([](FakeEcb &ecb) { ecb.PathInfo("/ServerFunctionInvoker").RemoveVariable("REMOTE_ADDR"); });
    // The redirect shows that a missing variable is treated like an empty address.
    EXPECT_EQ(served.status, 302);
}

// Local, remote, local on one instance: the verdict on the caller has to be worked out for each
// request. If the first answer were kept, the second request would get the invoker page.
TEST_F(WebModule1Test, AnInstanceThatServedALocalCallerRefusesTheNextRemoteOne) {
    site.Write("templates/ServerFunctionInvoker.html", "invoker page");
    EXPECT_EQ(Get("/ServerFunctionInvoker", "::1").status, 200);
    EXPECT_EQ(Get("/ServerFunctionInvoker", "10.0.0.9").status, 302);
    EXPECT_EQ(Get("/ServerFunctionInvoker", "127.0.0.1").status, 200);
    // Without this check the test could pass merely because each request had a new instance.
    EXPECT_EQ(built, 1);
}

// Near misses fall through to the default action: a trailing slash or an extra letter is no match
// for "/ReverseString", and "//" is not the root. The template paths name a file that does exist
// in the site folder, yet it is not served, whatever the case of the folder name.
TEST_F(WebModule1Test, EveryUnclaimedPathIsRedirectedToTheScriptPath) {
    for (const char *path : {"/foo", "//", "/templates/ReverseString.html", "/TEMPLATES/ReverseString.html",
                             "/ReverseString/", "/ReverseStringX", "/a.txt"}) {
        // An unusual script name proves that the target is taken from the request and is not a
        // fixed text.
        Served served = Serve([&](FakeEcb &ecb) { ecb.PathInfo(path).ScriptName("/app/ext.dll"); });
        EXPECT_TRUE(served.handled) << path;
        EXPECT_EQ(served.status, 302) << path;
        EXPECT_EQ(served.reply.redirect, "/app/ext.dll/") << path;
        EXPECT_EQ(served.reply.headerCalls, 0) << path; // the redirect is the whole reply
    }
}

TEST_F(WebModule1Test, DataSnapPathsReachTheRestDispatcherFirst) {
    // Built directly, without the handler, as only the set-up of the module is looked at.
    TWebModule1 module;
    ASSERT_EQ(module.Dispatchers().size(), 3u);
    // The order of this list is the order in which components are asked, so a path that several
    // masks match goes to the REST dispatcher first.
    EXPECT_EQ(module.Dispatchers()[0], &module.DSRESTWebDispatcher1);
    EXPECT_EQ(module.Dispatchers()[1], &module.TusUploadDispatcher1);
    EXPECT_EQ(module.Dispatchers()[2], &module.WebFileDispatcher1);
    EXPECT_EQ(module.DSRESTWebDispatcher1.DispatchMask(), u"/datasnap*");

    // The mask has to match from the first character and ignores case. Its star also stands for
    // nothing, so "/DATASNAP" matches as well as "/datasnapx", while "datasnap" lacks the leading
    // slash.
    const std::pair<const char *, bool> paths[] = {
        {"/datasnap/rest/TOstrelHelper/ReverseString/abc", true},
        {"/DataSnap/", true},
        {"/datasnapx", true},
        {"/DATASNAP", true},
        {"/data", false},
        {"/x/datasnap", false},
        {"datasnap", false},
        {"", false},
    };
    for (const auto &[path, reaches] : paths)
        for (const char *method : {"GET", "POST", "DELETE", "OPTIONS"}) {
            FakeEcb ecb;
            ecb.PathInfo(path).Method(method);
            web::TISAPIRequest request(ecb.Ecb());
            // Asks only whether the component would be tried; no request is dispatched here. The
            // method makes no difference to the answer.
            EXPECT_EQ(web::TWebModule::DispatcherApplies(module.DSRESTWebDispatcher1, request), reaches)
                << path << " " << method;
        }
}

TEST_F(WebModule1Test, ActionsAndProducersAsTheFormSetsThem) {
    TWebModule1 module;
    const web::TWebActionItems &actions = module.Actions();
    ASSERT_EQ(actions.Count(), 3u);
    EXPECT_EQ(actions[0].Name(), u"ReverseStringAction");
    EXPECT_EQ(actions[0].PathInfo(), u"/ReverseString");
    EXPECT_EQ(actions[0].Producer, &module.ReverseString);
    EXPECT_EQ(actions[1].Name(), u"ServerFunctionInvokerAction");
    EXPECT_EQ(actions[1].PathInfo(), u"/ServerFunctionInvoker");
    EXPECT_EQ(actions[1].Producer, &module.ServerFunctionInvoker);
    EXPECT_EQ(actions[2].Name(), u"DefaultAction");
    EXPECT_EQ(actions[2].PathInfo(), u"/");
    // No producer: this action answers with the redirect and has no page.
    EXPECT_EQ(actions[2].Producer, nullptr);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(actions[i].Enabled);
        EXPECT_EQ(actions[i].MethodType, web::TMethodType::Any);
        // Only the last action is the default, the one that takes what nothing else claimed.
        EXPECT_EQ(actions[i].Default(), i == 2);
    }
    EXPECT_EQ(module.ReverseString.HTMLFile, "templates/ReverseString.html");
    EXPECT_EQ(module.ServerFunctionInvoker.HTMLFile, "templates/ServerFunctionInvoker.html");
    EXPECT_EQ(module.DSRESTWebDispatcher1.AuthenticationManager, nullptr);
}

// Wraps the creation handler of each new module with a counter. With a call per request the count
// would be 3 instead of 1.
TEST_F(WebModule1Test, WebModuleCreateRunsOncePerInstance) {
    int creates = 0;
    handler.WebModuleClass = [&] {
        std::unique_ptr<web::TWebModule> module = NewWebModule1();
        // Copied before it is replaced, then called from the wrapper, so the module's own creation
        // code still runs.
        web::TNotifyEvent original = module->OnCreate;
        module->OnCreate = [&creates, original](web::TWebModule &sender) {
            ++creates;
            original(sender);
        };
        return module;
    };
    site.Write("templates/ServerFunctionInvoker.html", "invoker page");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Get("/ServerFunctionInvoker").status, 200);
    EXPECT_EQ(creates, 1);
}

// The host tag drops the port from the Host header, while the port tag reads SERVER_PORT: the
// second row gives 80 though its header has no port. An empty SERVER_PORT yields -1, not an error.
TEST_F(WebModule1Test, HostAndPortTags) {
    site.Write("templates/ReverseString.html", "<#host>|<#port>");
    const struct {
        const char *host, *port, *page;
    } cases[] = {
        {"example.com:8080", "8080", "example.com|8080"},
        {"example.com", "80", "example.com|80"},
        {"", "", "|-1"},
    };
    for (const auto &c : cases) {
        Served served = Serve([&](FakeEcb &ecb) { ecb.Header("Host", c.host).Variable("SERVER_PORT", c.port); });
        EXPECT_EQ(served.reply.body, c.page) << c.host;
    }
}

// The port is converted while the page is being filled in, so the failure arises in the middle of
// dispatch and discards the page.
TEST_F(WebModule1Test, AMalformedServerPortGivesTheErrorPageNotACrash) {
    site.Write("templates/ReverseString.html", "<#port>");
    Served served = Serve([](FakeEcb &ecb) { ecb.Variable("SERVER_PORT", "80; drop"); });
    EXPECT_FALSE(served.handled);
    EXPECT_EQ(served.reply.statusText, "500 Internal Server Error");
    // The quotes around the bad value arrive escaped. The italic part holds the request path,
    // which is empty here.
    EXPECT_EQ(served.reply.body, "<html><body><h1>Internal Application Error</h1>\r\n"
                                 "<p>&#39;80; drop&#39; is not a valid integer value\r\n"
                                 "<p><hr width=\"100%\"><i></i></body></html>");
    // The instance is back in the pool and serves the next request.
    EXPECT_EQ(Get("/").status, 200);
    // The instance that failed was used again and not replaced by a new one.
    EXPECT_EQ(built, 1);
}

TEST_F(WebModule1Test, AMissingTemplateGivesTheErrorPageNamingItsFullPath) {
    // The fixture has already copied the template, so it must be removed to provoke the error.
    std::filesystem::remove(site.Path() / "templates" / "ReverseString.html");
    Served served = Get("/ReverseString");
    EXPECT_FALSE(served.handled);
    EXPECT_EQ(served.status, 500);
    EXPECT_EQ(served.reply.body, "<html><body><h1>Internal Application Error</h1>\r\n"
                                 "<p>Cannot open file &quot;" +
                                     site / "templates/ReverseString.html" +
                                     "&quot;. No such file or directory\r\n"
                                     "<p><hr width=\"100%\"><i>/ReverseString</i></body></html>");
    // The next request tries again.
    site.Write("templates/ReverseString.html", "back");
    // The earlier failure is not remembered: the file is opened again for this request.
    EXPECT_EQ(Get("/").reply.body, "back");
}

// Cases 4 to 6 put blanks in different places, 7 to 9 add parameters that the tags ignore, and 10
// is an unknown name, which leaves nothing. In case 15 the underscore belongs to the name, so it
// is unknown too and not "urlpath" with a rest. Case 16 has no closing bracket and runs to the end
// of the template.
TEST_F(WebModule1Test, TagSyntaxThroughTheModule) {
    site.Write("templates/ReverseString.html",
               "1:<#urlpath>|2:<#URLPATH>|3:<#UrlPath>|4:< #urlpath>|5:<# urlpath>|6:<#urlpath >|"
               "7:<#port a=1>|8:<#port name=\"quoted value\" 'x'>|9:<#host extra>|10:<#nosuchtag>|"
               "11:<#classname>|12:<#loginrequired>|13:<#serverfunctionsjs>|14:<#serverfunctioninvoker>|"
               "15:<#urlpath_x>|16:<#port");
    Served served = Serve([](FakeEcb &ecb) {
        ecb.ScriptName("/app/ext.dll").Header("Host", "h.example:81").Variable("SERVER_PORT", "81");
    });
    EXPECT_EQ(served.reply.body,
              "1:/app/ext.dll|2:/app/ext.dll|3:/app/ext.dll|4:/app/ext.dll|5:/app/ext.dll|6:/app/ext.dll|"
              "7:81|8:81|9:h.example|10:|"
              "11:TOstrelHelper|12:false|13:/app/ext.dll/js/serverfunctions.js|"
              "14:<div><a href=\"/app/ext.dll/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>|"
              "15:|16:81");
}

TEST_F(WebModule1Test, TheInvokerLinkTagIsEmptyForARemoteCaller) {
    site.Write("templates/ReverseString.html", "[<#serverfunctioninvoker>]");
    // The brackets around the tag make an empty result visible as "[]".
    EXPECT_EQ(Get("/", "192.168.1.5").reply.body, "[]");
    EXPECT_EQ(Get("/", "::1").reply.body,
              "[<div><a href=\"/scripts/OstrelHelper.dll/ServerFunctionInvoker\" target=\"_blank\">Server "
              "Functions</a></div>]");
}

TEST_F(WebModule1Test, ServerTimeTagShowsTheDefaultDateAndTimeFormat) {
    site.Write("templates/ReverseString.html", "<#servertime>");
    std::string text = Get("/").reply.body;
    // The time is optional in the pattern because exactly at midnight the text is the date alone.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{1,2}/\d{1,2}/\d{4}( \d{1,2}:\d{2}:\d{2} (AM|PM))?)"))) << text;
}

TEST_F(WebModule1Test, TheReplyIsAnsiWhateverTheTemplateEncoding) {
    // UTF-8 with a mark: the mark goes, and what Windows-1252 lacks becomes "?".
    site.Write("templates/ReverseString.html", "\xEF\xBB\xBF"
                                               "caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC");
    // The euro sign shrinks from three UTF-8 bytes to the single byte 80, and the two Japanese
    // characters give one question mark each.
    EXPECT_EQ(Get("/").reply.body, "caf\xE9 \x80 ??");
    // Without a mark the bytes are Windows-1252 already and pass unchanged.
    site.Write("templates/ReverseString.html", "caf\xE9 \x80 \xC3\xA9");
    // The last two bytes would be a single letter in UTF-8; here they stay two characters.
    EXPECT_EQ(Get("/").reply.body, "caf\xE9 \x80 \xC3\xA9");
}

// Uses the copies of the real templates unchanged, so it also guards against an edit that breaks a
// tag or drops a script line.
TEST_F(WebModule1Test, TheRealTemplatesFillEveryTag) {
    Served root = Serve(
        [](FakeEcb &ecb) { ecb.PathInfo("/").ScriptName("/app/ext.dll").Header("Host", "<b id=hostmark>:8080"); });
    ASSERT_EQ(root.status, 200);
    const std::string &page = root.reply.body;
    // Finds tags that the scanner did not recognise and copied as text. A misspelt name would not
    // show here, as an unknown tag is replaced by nothing; the checks for filled-in values below
    // cover that.
    EXPECT_EQ(page.find("<#"), std::string::npos);
    EXPECT_NE(page.find("<script src=\"/app/ext.dll/js/serverfunctions.js\"></script>"), std::string::npos);
    EXPECT_NE(page.find("urlPath: \"/app/ext.dll\""), std::string::npos);
    // The client's Host header never reaches the page as markup.
    EXPECT_EQ(page.find("hostmark"), std::string::npos);
    EXPECT_NE(page.find("loginRequired: false"), std::string::npos);
    EXPECT_NE(page.find("new TOstrelHelper(connectionInfo).ReverseString("), std::string::npos);
    EXPECT_NE(page.find("href=\"/app/ext.dll/ServerFunctionInvoker\""), std::string::npos);

    // The link is left out for a remote caller, so the page does not name the invoker path at all.
    Served remote = Get("/", "192.168.1.5");
    EXPECT_EQ(remote.reply.body.find("/ServerFunctionInvoker"), std::string::npos);

    // No address is set: the fake's default caller is local, otherwise this would be a redirect.
    Served invoker =
        Serve([](FakeEcb &ecb) { ecb.PathInfo("/ServerFunctionInvoker").Header("Host", "<b id=hostmark>"); });
    ASSERT_EQ(invoker.status, 200);
    EXPECT_EQ(invoker.reply.body.find("hostmark"), std::string::npos);
    EXPECT_EQ(invoker.reply.body.find("<#"), std::string::npos);
    EXPECT_NE(invoker.reply.body.find("/scripts/OstrelHelper.dll/js/serverfunctions.js"), std::string::npos);
}

} // namespace
} // namespace ostrel::app
