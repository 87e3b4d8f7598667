/*
 * Sends faked ISAPI requests through a complete web module and checks the status line, headers and
 * body that come out at the other end. DispatcherTest::Handle wraps a FakeEcb in a request and a
 * response, lets TRESTModule dispatch them and sends the reply if that has not happened yet. The
 * session manager is a single shared instance that the fixture creates and releases around each
 * test. The tests look at what lies between the web server and the REST layer: raw paths, body
 * length, content type, protective headers, path masks and the module bound to the thread.
 */
#include "rest_test_classes.h"

#include <fake_ecb.h>

#include <platform/code_page.h>
#include <rest/protocol/ds_rest_web_dispatcher.h>
#include <rest/protocol/ds_thread_context.h>
#include <rest/server/ds_server.h>
#include <rest/server/ds_server_class.h>
#include <rest/sessions/ds_session_manager.h>
#include <web/isapi_request.h>
#include <web/web_module.h>

#include <gtest/gtest.h>

#include <regex>

namespace ostrel::rest {
namespace {

using ostrel::testing::FakeEcb;

// A module with the three REST components, as the application's web module has them.
class TRESTModule : public web::TWebModule {
public:
    TRESTModule(rest::testing::TInstanceRecord &record) {
        DSServerClass1.OnGetClass = [&record](TDSServerClass &, TDSPersistentClass &c) {
            c = rest::testing::SampleClass(record);
        };
        // Has to be set before the dispatcher's Loaded(), which throws EDSRESTException when there
        // is no server.
        DSRESTWebDispatcher1.Server = &DSServer1;
        // The mask also takes paths such as /datasnapx, so these reach the REST layer and get its
        // 404 instead of being left unhandled by the module.
        DSRESTWebDispatcher1.WebDispatch.PathInfo = u"datasnap*";
        DSServerClass1.SetServer(&DSServer1);
        DSServer1.Loaded();
        DSRESTWebDispatcher1.Loaded();
        AddDispatcher(DSRESTWebDispatcher1);
    }
    TDSServer DSServer1;
    TDSRESTWebDispatcher DSRESTWebDispatcher1;
    TDSServerClass DSServerClass1;
};

class DispatcherTest : public ::testing::Test {
protected:
    // The module is a member and so is fully built and loaded before this body runs; loading it
    // must not depend on the session manager. At the end the manager goes first and the module
    // after it.
    DispatcherTest() { TDSSessionManager::Create(); }
    ~DispatcherTest() override { TDSSessionManager::Release(); }

    bool Handle(FakeEcb &ecb) {
        web::TISAPIRequest request(ecb.Ecb());
        web::TISAPIResponse response(request);
        const bool handled = module.HandleRequest(request, response);
        // A handled request may leave its response unsent, and it must go out exactly once. An
        // unhandled one is not sent, and the caller learns of it from the result.
        if (handled && !response.Sent())
            response.SendResponse();
        return handled;
    }

    // The module's class handler keeps a reference to the record, so the record is declared first
    // and destroyed last.
    rest::testing::TInstanceRecord record;
    TRESTModule module{record};
};

TEST_F(DispatcherTest, AnswersEchoWithTheEnvelopeAndANewSession) {
    FakeEcb ecb;
    ecb.PathInfo("/datasnap/rest/TOstrelHelper/EchoString/a%2Fb");
    EXPECT_TRUE(Handle(ecb));
    const FakeEcb::Reply reply = ecb.Captured();
    EXPECT_EQ(reply.statusText, "200 OK");
    EXPECT_EQ(reply.body, R"({"result":["a\/b"]})");
    EXPECT_EQ(ecb.HeaderValue("Content-Type"), "text/html");
    // The length counts the body with its escapes: {"result":["a\/b"]} is 19 bytes, although the
    // argument has three characters.
    EXPECT_EQ(ecb.HeaderValue("Content-Length"), std::to_string(reply.body.size()));
    const std::string pragma = ecb.HeaderValue("Pragma");
    std::smatch id;
    ASSERT_TRUE(std::regex_match(pragma, id, std::regex(R"(dssession=(\d+\.\d+\.\d+),dssessionexpires=(\d+))")))
        << pragma;
    // Counted on the real clock when the header is set: 1200000 or a little less.
    const long expires = std::stol(id[2].str());
    EXPECT_LE(expires, 1200000);
    EXPECT_GT(expires, 1200000 - 60000);
    EXPECT_NE(TDSSessionManager::Instance()->RESTSessions().Find(id[1].str()), nullptr);
    // The module is bound to the thread for the call only; a leftover pointer would outlive the
    // request.
    EXPECT_EQ(CurrentDSWebModule(), nullptr);
}

TEST_F(DispatcherTest, ReasonPhrasesReachTheStatusLine) {
    FakeEcb notDatasnap;
    notDatasnap.PathInfo("/datasnapx/rest/a");
    Handle(notDatasnap);
    EXPECT_EQ(notDatasnap.Captured().statusText, "404 Expected datasnap context in request /datasnapx/rest/a");
    EXPECT_EQ(notDatasnap.Captured().body, "");

    FakeEcb expired;
    // A well-formed id that the new session manager has not issued gets the same answer as an
    // expired one.
    expired.PathInfo("/datasnap/rest/TOstrelHelper/EchoString/x").Header("Pragma", "dssession=1.2.3");
    Handle(expired);
    EXPECT_EQ(expired.Captured().statusText, "403 Session has expired");
    EXPECT_EQ(expired.HeaderValue("Pragma"), "");

    FakeEcb close;
    close.PathInfo("/datasnap/rest/CloseSession/");
    Handle(close);
    EXPECT_EQ(close.Captured().statusText, "200 {\"result\":[true]}");
}

TEST_F(DispatcherTest, TheRawPathKeepsItsEscapes) {
    // The server decodes lpszPathInfo; the REST layer reads HTTP_URL.
    FakeEcb ecb;
    // Read from here, the path would give EchoString two arguments and fail. The single argument
    // in the reply shows that HTTP_URL was used, with the script's path in front and the query
    // behind it removed.
    ecb.PathInfo("/datasnap/rest/TOstrelHelper/EchoString/a/b").Query("x=1");
    ecb.Variable("HTTP_URL", "/scripts/OstrelHelper.dll/datasnap/rest/TOstrelHelper/EchoString/a%2Fb?x=1");
    Handle(ecb);
    EXPECT_EQ(ecb.Captured().body, R"({"result":["a\/b"]})");
}

TEST_F(DispatcherTest, ReadsTheBodyThroughReadClientUpToTheAnnouncedLength) {
    const std::string upload = R"({"_parameters":[")" + std::string(200000, 'x') + R"("]})";
    FakeEcb ecb;
    // The body is 200020 bytes long. The first 1000 come preloaded with the request and the other
    // 199020 have to be fetched through ReadClient.
    ecb.Method("POST").PathInfo("/datasnap/rest/TOstrelHelper/%22EchoString%22").Body(upload, 1000);
    Handle(ecb);
    EXPECT_EQ(ecb.Captured().body, R"({"result":[")" + std::string(200000, 'x') + R"("]})");
}

TEST_F(DispatcherTest, ReadsNoMoreThanAnnounced) {
    // Bytes beyond the announced length are not part of the body: here they
    // would make it invalid JSON.
    FakeEcb preloaded;
    preloaded.Method("POST").PathInfo("/datasnap/rest/TOstrelHelper/%22EchoString%22").Body(R"("abc"garbage)");
    // The 5 covers "abc" with its quotes. All bytes are preloaded here, so the cut must be made in
    // the preloaded block itself.
    preloaded.Variable("CONTENT_LENGTH", "5");
    Handle(preloaded);
    EXPECT_EQ(preloaded.Captured().body, R"({"result":["abc"]})");

    FakeEcb later;
    // Only two bytes are preloaded now, so the limit has to hold for the reads that follow: three
    // more bytes and no further.
    later.Method("POST").PathInfo("/datasnap/rest/TOstrelHelper/%22EchoString%22").Body(R"("abc"garbage)", 2);
    later.Variable("CONTENT_LENGTH", "5");
    Handle(later);
    EXPECT_EQ(later.Captured().body, R"({"result":["abc"]})");
}

TEST_F(DispatcherTest, ABodyShorterThanAnnouncedEndsWhenTheClientHasNoMore) {
    FakeEcb ecb;
    ecb.Method("POST").PathInfo("/datasnap/rest/TOstrelHelper/%22EchoString%22").Body(R"("abc")", 2);
    // Larger than a signed 32-bit number can hold and far more than the client sends. Reading must
    // stop when the client has no more, and the five bytes received still count as the body.
    ecb.Variable("CONTENT_LENGTH", "4000000000");
    Handle(ecb);
    EXPECT_EQ(ecb.Captured().body, R"({"result":["abc"]})");
}

TEST_F(DispatcherTest, NoPreloadedBytesMeansNoBody) {
    FakeEcb ecb;
    // With zero preloaded bytes the request counts as having no body. The text waiting behind
    // ReadClient does not reach the method, and its parameter becomes an empty string.
    ecb.Method("POST").PathInfo("/datasnap/rest/TOstrelHelper/%22EchoString%22").Body(R"("abc")", 0);
    Handle(ecb);
    EXPECT_EQ(ecb.Captured().body, R"({"result":[""]})");
}

TEST_F(DispatcherTest, AMalformedContentLengthIsAnErrorReply) {
    FakeEcb ecb;
    ecb.Method("POST").PathInfo("/datasnap/rest/TOstrelHelper/%22EchoString%22").Body(R"("abc")");
    ecb.Variable("CONTENT_LENGTH", "12x");
    Handle(ecb);
    EXPECT_EQ(ecb.Status(), 500);
    EXPECT_NE(ecb.Captured().body.find("\"error\":"), std::string::npos);
    // The new session is still named in the reply, as with other errors that arise while a
    // method's parameters are being filled.
    EXPECT_NE(ecb.HeaderValue("Pragma"), "");
}

TEST_F(DispatcherTest, AcceptApplicationRestNamesTheOneContentType) {
    FakeEcb ecb;
    ecb.PathInfo("/datasnap/rest/TOstrelHelper/EchoString/x").Header("Accept", "application/rest");
    Handle(ecb);
    const std::string headers = ecb.Captured().headers;
    EXPECT_EQ(headers.find("Content-Type: text/html"), std::string::npos) << headers;
    const auto type = headers.find("Content-Type: application/rest\r\n");
    ASSERT_NE(type, std::string::npos) << headers;
    // Starts one character past the first match so that it does not find the same header again.
    // The type replaces the default text/html; a second Content-Type line would be an error.
    EXPECT_EQ(headers.find("Content-Type:", type + 1), std::string::npos) << headers;
}

TEST_F(DispatcherTest, EveryReplyIsInertMarkupAndNeverSniffed) {
    struct Case {
        const char *path, *pragma;
        int status;
    };
    // One path for each kind of reply, most of them with escaped markup in the part that an answer
    // might repeat.
    const Case cases[] = {
        {"/datasnap/rest/TOstrelHelper/EchoString/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", "", 200},
        {"/datasnapx/%3Cb%3E", "", 404},
        {"/datasnap/other/%3Cb%3E", "", 501},
        {"/datasnap/rest/TOstrelHelper/EchoString/x", "dssession=1.2.3", 403},
        {"/datasnap/rest/TOstrelHelper/NoSuchMethod%3Cb%3E/x", "", 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        FakeEcb ecb;
        ecb.PathInfo(c.path);
        if (*c.pragma)
            ecb.Header("Pragma", c.pragma);
        Handle(ecb);
        EXPECT_EQ(ecb.Status(), c.status);
        EXPECT_EQ(ecb.HeaderValue("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(ecb.HeaderValue("Content-Security-Policy"), "sandbox");
        // No reply may hold a bare angle bracket, whichever status it has and whichever part of
        // the path it repeats.
        EXPECT_EQ(ecb.Captured().body.find('<'), std::string::npos) << ecb.Captured().body;
    }
    FakeEcb echo;
    echo.PathInfo(cases[0].path);
    Handle(echo);
    EXPECT_EQ(echo.Captured().body, R"({"result":["\u003Cimg src=x onerror=alert(1)\u003E"]})");
}

TEST_F(DispatcherTest, AfterTheSessionManagerIsReleasedRequestsGet500) {
    FakeEcb before; // the module has used the manager before it goes
    before.PathInfo("/datasnap/rest/TOstrelHelper/EchoString/x");
    Handle(before);
    ASSERT_EQ(before.Status(), 200);
    // The fixture's destructor calls Release() once more, so a second call has to be accepted.
    TDSSessionManager::Release();
    FakeEcb ecb;
    ecb.PathInfo("/datasnap/rest/TOstrelHelper/EchoString/x");
    // The dispatcher still claims the request, so the client gets a plain 500 with an empty body
    // instead of the module passing the path on.
    EXPECT_TRUE(Handle(ecb));
    EXPECT_EQ(ecb.Captured().statusText, "500 Internal Server Error");
    EXPECT_EQ(ecb.Captured().body, "");
}

TEST_F(DispatcherTest, TheModuleIsTheThreadsDataSnapModuleDuringTheCall) {
    struct TProbe final : TDSServerObject {
        explicit TProbe(web::TWebModule *&seen) : seen_(seen) {}
        TDSMethodResult Invoke(const TDSMethodInfo &, const std::vector<TDSArgument> &) override {
            seen_ = CurrentDSWebModule();
            return std::u16string(u"seen");
        }
        // A reference to a pointer, so that Invoke sets the test's own variable and the value
        // remains after the instance is gone.
        web::TWebModule *&seen_;
    };
    web::TWebModule *seen = nullptr;
    TDSServerClass probeClass;
    probeClass.OnGetClass = [&seen](TDSServerClass &, TDSPersistentClass &c) {
        c.ClassInfo = {u"TProbe", {{u"Look", {{u"ReturnValue", TDSParameterDirection::ReturnValue, u"string"}}}}};
        c.CreateInstance = [&seen] { return std::make_unique<TProbe>(seen); };
    };
    // The module's constructor has already loaded the server at this point, so the server is
    // stopped and started again to take in the added class.
    probeClass.SetServer(&module.DSServer1);
    module.DSServer1.Stop();
    module.DSServer1.Start();

    FakeEcb ecb;
    ecb.PathInfo("/datasnap/rest/TProbe/Look");
    Handle(ecb);
    EXPECT_EQ(ecb.Captured().body, R"({"result":["seen"]})");
    EXPECT_EQ(seen, &module);
    EXPECT_EQ(CurrentDSWebModule(), nullptr);
}

struct MaskCase {
    std::u16string pattern; // the form's WebDispatch.PathInfo; empty for none
    std::string path;
    bool taken;
};
void PrintTo(const MaskCase &c, std::ostream *os) {
    *os << platform::Utf16ToUtf8(c.pattern) << " " << c.path;
}

class DispatcherMask : public DispatcherTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(DispatcherMask, TakesThePathsOfItsPattern) {
    const MaskCase &c = GetParam();
    // Replaces the mask after the dispatcher has been loaded, so it has to be looked at when a
    // request comes in.
    module.DSRESTWebDispatcher1.WebDispatch.PathInfo = c.pattern;
    FakeEcb ecb;
    ecb.PathInfo(c.path);
    EXPECT_EQ(Handle(ecb), c.taken);
}

// Without a mask only paths under /datasnap/rest are taken, in any letter case. With datasnap* the
// start of the first segment is enough, so /datasnapx and /datasnap alone are taken too. Taken
// means only that the module handled the request: /DataSnap/REST/x/y counts although no such class
// exists.
INSTANTIATE_TEST_SUITE_P(Patterns, DispatcherMask,
                         ::testing::Values(MaskCase{u"", "/datasnap/rest/TOstrelHelper/EchoString/a", true},
                                           MaskCase{u"", "/DataSnap/REST/x/y", true},
                                           MaskCase{u"", "/datasnapx/rest/x/y", false},
                                           MaskCase{u"", "/datasnap/cache/x", false}, MaskCase{u"", "/datasnap", false},
                                           MaskCase{u"datasnap*", "/datasnapx/rest/x/y", true},
                                           MaskCase{u"datasnap*", "/datasnap", true},
                                           MaskCase{u"datasnap*", "/other", false}));

TEST(Dispatcher, WithoutServerTheRequestFails) {
    TDSRESTWebDispatcher dispatcher;
    // The missing server is reported while loading, before a request could arrive.
    EXPECT_THROW(dispatcher.Loaded(), EDSRESTException);
}

} // namespace
} // namespace ostrel::rest
