// The REST exposure through the built library's exports, as the web server
// drives it, with the real TOstrelHelper behind it.

#include "fake_ecb.h"
#include "loaded_extension.h"
#include "upload_bytes.h"

#include <platform/code_page.h>
#include <rest/protocol/rest_json_text.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <thread>

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

// Paths in this suite are what follows the DLL in a request URL. The case of these segments does
// not matter to the server, as the EchoAnyCase row shows.
const std::string R = "/datasnap/rest/TOstrelHelper";
const std::string kNewSession = "<new>", kSameSession = "<same>", kNoSession = "";

using ::ostrel::testing::Base64;
using ::ostrel::testing::RandomBytes;
using ::ostrel::testing::ReadFile;

// Only the image is encoded here, so it may hold arbitrary bytes. The session and file name are
// spliced in as they are, and a caller must pass them already escaped for JSON: a file name
// sub\photo.png has to arrive here with its backslash doubled.
std::string Upload(const std::string &session, const std::string &fileName, const std::string &image) {
    return R"({"sessionid":")" + session + R"(","image":")" + Base64(image) + R"(","filename":")" + fileName + R"("})";
}

// Gives each test its own loaded extension, announced before the first request and terminated
// after the last. Get and Post build a FakeEcb, run it through Call and hand it back finished, so
// that a test can read the captured reply. Tests that need other headers, a query or several
// requests in flight set up the FakeEcb themselves.
class RESTExports : public ::testing::Test {
protected:
    // The ASSERT macros return from the function and cannot stand in a constructor. A failed
    // announcement is therefore recorded as a failure while the test body still runs.
    RESTExports() { EXPECT_EQ(extension.Announce(), TRUE); }
    // A destructor body runs before the members are destroyed, so the extension is told to
    // terminate while it is still loaded.
    ~RESTExports() override { extension.TerminateExtension(0); }

    // Sends one request through HttpExtensionProc and waits for its end.
    void Call(FakeEcb &ecb) {
        // Pending means that the extension answers later and goes on using the ECB after this call
        // has returned, so the ECB must stay alive until WaitDone reports the end. A failed ASSERT
        // leaves only this function: Get and Post still return their ECB, and the test goes on to
        // its own checks.
        ASSERT_EQ(extension.HttpExtensionProc(&ecb.Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
        ASSERT_TRUE(ecb.WaitDone());
    }
    std::unique_ptr<FakeEcb> Get(const std::string &path, const std::string &method = "GET") {
        auto ecb = std::make_unique<FakeEcb>();
        ecb->Method(method).PathInfo(path);
        Call(*ecb);
        return ecb;
    }
    // The preload is the part of the body that comes with the request itself. When the body is
    // longer, an ISAPI extension has to ask the server for the remainder, which is how the large
    // upload test reaches ReadClient.
    std::unique_ptr<FakeEcb> Post(const std::string &path, const std::string &body, std::size_t preload = 49152) {
        auto ecb = std::make_unique<FakeEcb>();
        ecb->Method("POST").PathInfo(path).Body(body, preload, "application/json");
        Call(*ecb);
        return ecb;
    }
    // The id that a reply's Pragma names.
    static std::string SessionOf(const FakeEcb &ecb) {
        std::smatch match;
        const std::string pragma = ecb.HeaderValue("Pragma");
        if (!std::regex_match(pragma, match, std::regex(R"(dssession=(\d+\.\d+\.\d+),dssessionexpires=\d+)")))
            return "";
        return match[1].str();
    }
    fs::path MobileLog() const { return extension.Folder() / "MobileLog"; }
    // The envelope of updateUploadImage's invalid-session reply for `session`,
    // whose folder path holds nothing that the method must escape.
    std::string InvalidSessionEnvelope(const std::string &session) const {
        // The method's reply is JSON text that travels as a string inside the result array, so it
        // is encoded twice: the error object is built first, then JsonString quotes and escapes it
        // as a whole. The path follows the full stop of the message without a space. It is
        // converted because the reply is put together in UTF-16.
        const std::string path = (MobileLog() / session).string();
        const std::u16string reply = u"{\"error\":\"Invalid sessionid." + platform::Utf8ToUtf16(path) + u"\"}";
        return rest::ResultEnvelope(rest::JsonString(reply));
    }

    LoadedExtension extension;
};

// One request and the reply it must get. The request carries no session id, so a session named in
// the reply is one that this request opened.
struct ExportCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores, as GoogleTest demands.
    std::string name;
    std::string method;
    std::string path;
    std::string body; // posted when not empty
    // The full status text, code first. The numeric code is not given separately but read from the
    // first three characters, so each row must start with three digits.
    std::string statusText;
    std::string replyBody;
    std::string session; // kNewSession, kNoSession
};
// GoogleTest finds this overload by argument lookup and uses it to show the parameter. Without it,
// a failing row would be printed as the raw bytes of the struct.
void PrintTo(const ExportCase &c, std::ostream *os) {
    *os << c.name;
}

class RESTExportReplies : public RESTExports, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(RESTExportReplies, MatchTheTable) {
    const ExportCase &c = GetParam();
    FakeEcb ecb;
    ecb.Method(c.method).PathInfo(c.path);
    if (!c.body.empty())
        ecb.Body(c.body);
    Call(ecb);
    const FakeEcb::Reply reply = ecb.Captured();
    EXPECT_EQ(reply.statusText, c.statusText);
    // The code and the text reach the server separately, so both are checked: a row with "404
    // Expected datasnap context in request ..." also demands the number 404.
    EXPECT_EQ(reply.statusCode, static_cast<DWORD>(std::stoi(c.statusText.substr(0, 3))));
    // The comparison is exact, which matters for the HEAD and OPTIONS rows: they expect a 500 with
    // an empty body even though a session was opened for them.
    EXPECT_EQ(reply.body, c.replyBody);
    EXPECT_EQ(ecb.HeaderValue("Content-Type"), "text/html");
    if (c.session == kNewSession)
        EXPECT_NE(SessionOf(ecb), "") << ecb.HeaderValue("Pragma");
    else
        EXPECT_EQ(ecb.HeaderValue("Pragma"), "");
}

// The message is inserted without escaping, so rows write it as it appears on the wire. The
// RestAlone row, for example, spells its slashes with a backslash in front.
std::string Error(const std::string &message) {
    return "{\"error\":\"" + message + "\"}";
}

// The verb decides which method is looked up: GET takes the name as it is, POST puts "update"
// before it, PUT "accept" and DELETE "cancel". That is why PostEcho fails on updateEchoString. A
// name in encoded quotes (%22) is taken literally, so QuotedEchoFromBody reaches EchoString by
// POST and gets its parameter from the body. ReverseSurrogates shows that the reversal works on
// UTF-16 units: D83D DE00 comes back as DE00 D83D. BrokenEscape ends in the middle of a three-byte
// UTF-8 sequence.
INSTANTIATE_TEST_SUITE_P(
    Paths, RESTExportReplies,
    ::testing::Values(
        ExportCase{"Echo", "GET", R + "/EchoString/abc", "", "200 OK", R"({"result":["abc"]})", kNewSession},
        ExportCase{"EchoAnyCase", "GET", "/DATASNAP/REST/tostrelhelper/ECHOSTRING/abc", "", "200 OK",
                   R"({"result":["abc"]})", kNewSession},
        ExportCase{"EchoNothing", "GET", R + "/EchoString", "", "200 OK", R"({"result":[""]})", kNewSession},
        ExportCase{"EchoNull", "GET", R + "/EchoString/null", "", "200 OK", R"({"result":[""]})", kNewSession},
        ExportCase{"EchoSlash", "GET", R + "/EchoString/a%2Fb", "", "200 OK", R"({"result":["a\/b"]})", kNewSession},
        ExportCase{"EchoEuro", "GET", R + "/EchoString/%E2%82%AC", "", "200 OK", R"({"result":["\u20AC"]})",
                   kNewSession},
        ExportCase{"EchoTrailingSlash", "GET", R + "/EchoString/abc/", "", "200 OK", R"({"result":["abc"]})",
                   kNewSession},
        ExportCase{"Reverse", "GET", R + "/ReverseString/abc", "", "200 OK", R"({"result":["cba"]})", kNewSession},
        ExportCase{"ReverseSurrogates", "GET", R + "/ReverseString/%F0%9F%98%80", "", "200 OK",
                   R"({"result":["\uDE00\uD83D"]})", kNewSession},
        ExportCase{"Surplus", "GET", R + "/EchoString/a/b", "", "500 Internal Server Error",
                   Error("Server method TOstrelHelper.EchoString consumed only 1 input parameters out of 2. Either "
                         "call with more parameters or change method definition."),
                   kNewSession},
        ExportCase{"PostEcho", "POST", R + "/EchoString/abc", "", "500 Internal Server Error",
                   Error("TOstrelHelper.updateEchoString method not found in the server method list"), kNewSession},
        ExportCase{"PutUpload", "PUT", R + "/UploadImage", R"({"sessionid":"1"})", "500 Internal Server Error",
                   Error("TOstrelHelper.acceptUploadImage method not found in the server method list"), kNewSession},
        ExportCase{"DeleteUpload", "DELETE", R + "/UploadImage", "", "500 Internal Server Error",
                   Error("TOstrelHelper.cancelUploadImage method not found in the server method list"), kNewSession},
        ExportCase{"QuotedEchoFromBody", "POST", R + "/%22EchoString%22", R"("text")", "200 OK",
                   R"({"result":["text"]})", kNewSession},
        ExportCase{"NotJson", "POST", R + "/UploadImage", "{nope", "500 Internal Server Error",
                   Error("Message content is not a valid JSON value."), kNewSession},
        ExportCase{"TooDeep", "POST", R + "/UploadImage", std::string(600, '[') + std::string(600, ']'),
                   "500 Internal Server Error", Error("Message content is not a valid JSON value."), kNewSession},
        ExportCase{"NotUtf8", "POST", R + "/UploadImage", "{\"sessionid\":\"\xFF\"}", "500 Internal Server Error",
                   Error("Message content is not a valid JSON value."), kNewSession},
        ExportCase{"RestAlone", "GET", "/datasnap/rest", "", "500 Internal Server Error",
                   Error("Invalid request format. \\/className\\/methodName and eventual parameters expected."),
                   kNewSession},
        ExportCase{"BrokenEscape", "GET", R + "/EchoString/%E2%82", "", "500 Internal Server Error",
                   Error("Invalid escape sequence in request path segment %E2%82"), kNewSession},
        ExportCase{"NotDatasnap", "GET", "/datasnapx/rest/TOstrelHelper/EchoString/abc", "",
                   "404 Expected datasnap context in request /datasnapx/rest/TOstrelHelper/EchoString/abc", "",
                   kNoSession},
        ExportCase{"DatasnapAlone", "GET", "/datasnap", "", "501 Not Implemented",
                   "Specified protocol in request  is not supported. Current supported protocols are: rest, json, "
                   "tunnel",
                   kNoSession},
        ExportCase{"Cache", "GET", "/datasnap/cache/x", "", "501 Not Implemented",
                   "Specified protocol in request /cache/x is not supported. Current supported protocols are: rest, "
                   "json, tunnel",
                   kNoSession},
        ExportCase{"Head", "HEAD", R + "/EchoString/abc", "", "500 Internal Server Error", "", kNewSession},
        ExportCase{"Options", "OPTIONS", R + "/EchoString/abc", "", "500 Internal Server Error", "", kNewSession},
        ExportCase{"Patch", "PATCH", R + "/EchoString/abc", "", "500 Internal Server Error", "", kNoSession}),
    [](const ::testing::TestParamInfo<ExportCase> &info) { return info.param.name; });

// updateUploadImage gets no JSON object: the method's own error, as an error reply.
class NoObjectReachesTheUpload : public RESTExports,
                                 public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(NoObjectReachesTheUpload, GivesTheErrorReply) {
    const auto &[path, body] = GetParam();
    // The body "<GET>" is a marker that selects a GET without a body; other values are posted, the
    // empty one included.
    auto ecb = body == "<GET>" ? Get(R + path) : Post(R + path, body);
    EXPECT_EQ(ecb->Captured().statusText, "500 Internal Server Error");
    EXPECT_TRUE(ecb->Captured().body.starts_with("{\"error\":\"")) << ecb->Captured().body;
    // The failure comes after the session was opened, so the error reply still names one.
    EXPECT_NE(SessionOf(*ecb), "");
}

// The GET rows spell out updateUploadImage because GET adds no prefix, while the posted rows rely
// on POST to add it. The array row holds a proper object, yet it is not unwrapped: only the
// "_parameters" member is treated as a parameter list.
INSTANTIATE_TEST_SUITE_P(Bodies, NoObjectReachesTheUpload,
                         ::testing::Values(std::pair{"/UploadImage", ""},
                                           std::pair{"/UploadImage", R"({"_parameters":[]})"},
                                           std::pair{"/UploadImage", R"([{"sessionid":"7"}])"},
                                           std::pair{"/UploadImage", R"("text")"}, std::pair{"/UploadImage", "42"},
                                           std::pair{"/updateUploadImage", "<GET>"},
                                           std::pair{"/updateUploadImage/x", "<GET>"}));

TEST_F(RESTExports, AnUploadLandsByteForByteInItsSessionFolder) {
    // The upload does not create the session folder. It has to exist beforehand, or the reply is
    // the invalid session one.
    fs::create_directory(MobileLog() / "42");
    const std::string image = RandomBytes(30000, 1);
    // After the C++ and the JSON escapes are undone, the file name is sub\photo.png. Only the part
    // after the backslash is kept, so the file lands directly in the session folder.
    auto ecb = Post(R + "/UploadImage", Upload("42", "sub\\\\photo.png", image));
    EXPECT_EQ(ecb->Captured().statusText, "200 OK");
    EXPECT_EQ(ecb->Captured().body, R"({"result":["{\"result\":\"success\"}"]})");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary contents into the
    // test log.
    EXPECT_TRUE(ReadFile(MobileLog() / "42" / "photo.png") == image);

    // The same object as the only element of "_parameters", and the method named in quotes.
    const std::string second = RandomBytes(1000, 2);
    auto wrapped = Post(R + "/%22updateUploadImage%22", R"({"_parameters":[)" + Upload("42", "two.png", second) + "]}");
    EXPECT_EQ(wrapped->Captured().body, R"({"result":["{\"result\":\"success\"}"]})");
    EXPECT_TRUE(ReadFile(MobileLog() / "42" / "two.png") == second);
}

TEST_F(RESTExports, AnUploadForAMissingSessionFolderGetsTheEscapedInvalidSessionReply) {
    // The object has neither an image nor a file name, and the reply still speaks of the session:
    // the folder is looked at before those members are missed. The status stays 200 because the
    // method returns this error as its result, unlike the error replies for a body that is no
    // object.
    auto ecb = Post(R + "/UploadImage", R"({"sessionid":"nosuch"})");
    EXPECT_EQ(ecb->Captured().statusText, "200 OK");
    EXPECT_EQ(ecb->Captured().body, InvalidSessionEnvelope("nosuch"));
}

// Each call of the upload method tells the server what became of it, with the
// reason when nothing was stored; other requests tell nothing, and a server
// that refuses the report changes no reply.
TEST_F(RESTExports, EachUploadReportsItsOutcomeToTheServer) {
    fs::create_directory(MobileLog() / "7");
    fs::create_directory(MobileLog() / "7" / "taken.png"); // a folder where the file would go
    const std::string folder = (MobileLog() / "7").string();
    const struct {
        const char *name;
        std::string path, body;
        // The complete list of reports expected from one request, in order. An empty list means
        // that the request must not report at all.
        std::vector<std::string> reports;
        bool refused = false;
    } cases[] = {
        {"stored", R + "/UploadImage", Upload("7", "a.png", "abc"), {"stored"}},
        {"stored, the report refused", R + "/UploadImage", Upload("7", "b.png", "abc"), {"stored"}, true},
        {"no session folder",
         R + "/UploadImage",
         R"({"sessionid":"8"})",
         {"failed: Invalid sessionid." + (MobileLog() / "8").string()}},
        {"the file cannot be created",
         R + "/UploadImage",
         Upload("7", "taken.png", "abc"),
         {"failed: Cannot create file \"" + folder + "/taken.png\". Is a directory"}},
        {"no image",
         R + "/UploadImage",
         R"({"sessionid":"7","filename":"c.png"})",
         {"failed: The JSON object has no member \"image\"."}},
        {"no object", R + "/UploadImage", "[1]", {"failed: updateUploadImage needs a JSON object."}},
        {"another method", R + "/%22EchoString%22", R"("abc")", {}},
    };
    for (const auto &c : cases) {
        FakeEcb ecb;
        ecb.Method("POST").PathInfo(c.path).Body(c.body, 49152, "application/json");
        // The refused report still shows up among the captured uploads, so this row expects the
        // same "stored" as the accepted one.
        if (c.refused)
            ecb.RefuseUploadReports();
        Call(ecb);
        // Each case has an ECB of its own, so the list holds the reports of this request alone,
        // and a second report for the same upload would fail the comparison.
        EXPECT_EQ(ecb.Captured().uploads, c.reports) << c.name;
        if (c.refused) {
            EXPECT_EQ(ecb.Captured().body, R"({"result":["{\"result\":\"success\"}"]})") << c.name;
        }
    }
    // This is the file of the refused report: the refusal does not undo the upload either.
    EXPECT_TRUE(fs::exists(MobileLog() / "7" / "b.png"));
}

TEST_F(RESTExports, AFiveMegabyteUploadIsReadThroughReadClient) {
    fs::create_directory(MobileLog() / "big");
    const std::string image = RandomBytes(5 * 1024 * 1024, 3);
    // Base64 turns 5242880 bytes into 6990508 characters, far more than the 49152 bytes of
    // preload, so nearly the whole body has to be fetched in further reads.
    auto ecb = Post(R + "/UploadImage", Upload("big", "big.bin", image), 49152);
    EXPECT_EQ(ecb->Captured().body, R"({"result":["{\"result\":\"success\"}"]})");
    EXPECT_EQ(fs::file_size(MobileLog() / "big" / "big.bin"), image.size());
    EXPECT_TRUE(ReadFile(MobileLog() / "big" / "big.bin") == image);
}

TEST_F(RESTExports, ALentBodyIsParsedWhereItIsAndStoresTheSameFile) {
    fs::create_directory(MobileLog() / "lent");
    const std::string image = RandomBytes(200000, 4);
    // Base64 text of this length is full of slashes. The loop below puts a backslash at the
    // position of each slash, which moves the slash to at + 1, so the search resumes at + 2 and
    // does not find the same slash again.
    std::string escaped = Upload("lent", "lent.bin", image);
    // A writer that escapes "/" as "\/": the parser has to write over the text.
    for (std::size_t at = escaped.find('/'); at != std::string::npos; at = escaped.find('/', at + 2))
        escaped.insert(at, 1, '\\');
    const struct {
        const char *what;
        std::string body;
        bool lends;
        std::size_t preload;
    } cases[] = {
        {"lent, plain", Upload("lent", "lent.bin", image), true, 49152},
        {"lent, with escapes", escaped, true, 49152},
        {"lent, a small preload", Upload("lent", "lent.bin", image), true, 100},
        {"read", escaped, false, 49152},
    };
    for (const auto &c : cases) {
        // All cases store the same image under the same name. Without the removal, a case that
        // stored nothing would pass on the file of the case before it.
        fs::remove(MobileLog() / "lent" / "lent.bin");
        auto ecb = std::make_unique<FakeEcb>();
        ecb->Method("POST").PathInfo(R + "/UploadImage").Body(c.body, c.preload, "application/json");
        if (c.lends)
            ecb->LendsBody();
        Call(*ecb);
        EXPECT_EQ(ecb->Captured().body, R"({"result":["{\"result\":\"success\"}"]})") << c.what;
        EXPECT_TRUE(ReadFile(MobileLog() / "lent" / "lent.bin") == image) << c.what;
        // Checks both directions: a body that was offered for lending must be taken up, and one
        // that was not must not be counted as lent.
        EXPECT_EQ(ecb->BodyLent(), c.lends) << c.what;
        if (ecb->BodyLent()) {
            // Holds for the preload of 100 bytes too: a lent body makes the size of the preload
            // irrelevant.
            EXPECT_EQ(ecb->BytesReadClient(), 0u) << c.what << ": nothing copied through ReadClient";
        }
    }
}

TEST_F(RESTExports, ASessionIsReusedThenClosedThenRefused) {
    auto first = Get(R + "/EchoString/one");
    const std::string session = SessionOf(*first);
    // The steps below all build on this id, so the test stops here when there is none.
    ASSERT_NE(session, "");

    FakeEcb reused;
    reused.PathInfo(R + "/EchoString/two").Header("Pragma", "dssession=" + session);
    Call(reused);
    EXPECT_EQ(reused.Captured().body, R"({"result":["two"]})");
    EXPECT_EQ(SessionOf(reused), session);

    FakeEcb byQuery; // the query takes precedence over Pragma
    byQuery.PathInfo(R + "/EchoString/three").Query("sid=" + session).Header("Pragma", "dssession=1.2.3");
    Call(byQuery);
    EXPECT_EQ(byQuery.Captured().statusText, "200 OK");
    EXPECT_EQ(SessionOf(byQuery), session);

    FakeEcb error; // an error reply leaves the session valid
    error.PathInfo(R + "/EchoString/a/b").Header("Pragma", "dssession=" + session);
    Call(error);
    EXPECT_EQ(error.Status(), 500);
    EXPECT_EQ(SessionOf(error), session);

    FakeEcb close;
    close.PathInfo("/datasnap/rest/CloseSession/").Header("Pragma", "dssession=" + session);
    Call(close);
    // CloseSession delivers its JSON result in the status text and leaves the body empty.
    EXPECT_EQ(close.Captured().statusText, "200 {\"result\":[true]}");
    EXPECT_EQ(close.Captured().body, "");

    FakeEcb refused;
    refused.PathInfo(R + "/EchoString/four").Header("Pragma", "dssession=" + session);
    Call(refused);
    EXPECT_EQ(refused.Captured().statusText, "403 Session has expired");
    EXPECT_EQ(
        refused.Captured().body,
        R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})");
    EXPECT_EQ(refused.HeaderValue("Pragma"), "");
}

TEST_F(RESTExports, DSAdminListsThePublishedClasses) {
    auto ecb = Get("/datasnap/rest/DSAdmin/GetServerClasses");
    EXPECT_EQ(
        ecb->Captured().body,
        R"({"result":[[{"ClassName":"DSAdmin","LifeCycle":"Session"},{"ClassName":"DSMetadata","LifeCycle":"Session"},{"ClassName":"TOstrelHelper","LifeCycle":"Session"}]]})");
    auto parameters = Get("/datasnap/rest/DSAdmin/GetServerMethodParameters");
    // The list describes the parameters of many methods, so only one entry is searched for. It
    // appears under the full name with the "update" prefix, the name that a POST to UploadImage
    // resolves to.
    EXPECT_NE(
        parameters->Captured().body.find(
            R"({"MethodAlias":"TOstrelHelper.updateUploadImage","Name":"jsonObj","Direction":"in","TypeName":"TJSONObject"})"),
        std::string::npos);
}

TEST_F(RESTExports, ConcurrentCallsOnOneSessionAndOnManyGetTheirOwnReplies) {
    const std::string shared = SessionOf(*Get(R + "/EchoString/open"));
    ASSERT_NE(shared, "");
    constexpr int kCalls = 200;
    // All requests are prepared before the first is submitted, and none is waited for until the
    // last is under way, so they can overlap inside the extension. The vector owns the ECBs
    // through pointers, which keeps each at a fixed address.
    std::vector<std::unique_ptr<FakeEcb>> calls;
    for (int i = 0; i < kCalls; ++i) {
        auto ecb = std::make_unique<FakeEcb>();
        // Each request sends a different seven-digit number, so a reply delivered to the wrong
        // caller shows at once: 1000007 must come back as 7000001.
        ecb->PathInfo(R + "/ReverseString/" + std::to_string(1000000 + i));
        if (i % 2 == 0)
            ecb->Header("Pragma", "dssession=" + shared);
        calls.push_back(std::move(ecb));
    }
    for (auto &ecb : calls)
        ASSERT_EQ(extension.HttpExtensionProc(&ecb->Ecb()), static_cast<DWORD>(HSE_STATUS_PENDING));
    std::set<std::string> ownSessions;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(calls[i]->WaitDone());
        std::string expected = std::to_string(1000000 + i);
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(calls[i]->Captured().body, "{\"result\":[\"" + expected + "\"]}");
        const std::string session = SessionOf(*calls[i]);
        if (i % 2 == 0)
            EXPECT_EQ(session, shared);
        else
            ownSessions.insert(session);
    }
    // The 100 odd-numbered calls sent no id, so each must have opened its own session. Two calls
    // given the same id would make the set smaller.
    EXPECT_EQ(ownSessions.size(), static_cast<std::size_t>(kCalls / 2));
    EXPECT_FALSE(ownSessions.contains(shared));
}

} // namespace
} // namespace ostrel::testing
