/*
 * Sends in-memory requests straight to TDSRESTServer::ProcessREST and compares the status, reason
 * phrase, body and headers of the reply. The RESTServerTest fixture joins a server, a sample
 * class, a session table on a hand-moved clock and one session opened in advance. Two
 * parameterized suites derive from it and run tables of requests; the remaining tests cover what a
 * table row cannot express, such as body reads, expiry, instance lifetime and thread state. gtest
 * builds a fresh fixture for each test and each row, so sessions and clock changes do not carry
 * over.
 */
#include "rest_request_fixture.h"
#include "rest_test_classes.h"

#include <rest/protocol/ds_rest_server.h>
#include <rest/protocol/ds_thread_context.h>
#include <rest/server/ds_admin.h>
#include <rest/server/ds_server.h>
#include <rest/server/ds_server_class.h>
#include <rest/sessions/ds_session_table.h>

#include <platform/com_mode.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

namespace ostrel::rest {
namespace {

using testing::TMemoryRESTRequest;

constexpr const char *kAnyPragma = "<new>";   // a new session's Pragma
constexpr const char *kSamePragma = "<same>"; // the open session's Pragma
constexpr const char *kNoPragma = "";

// {sid} in the query, headers and expected Pragma stands for an open session.
struct ReplyCase {
    // Becomes part of the gtest test name, so it must be unique within the table and use only
    // ASCII letters, digits and underscores.
    std::string name;
    // Chooses the prefix put before the method name: update for POST, accept for PUT, cancel for
    // DELETE, none for GET. A method name in %22 quotes takes no prefix, nor does a POST to
    // DSAdmin written in exactly that letter case. The verb itself is case-sensitive: "get" ends
    // in a 500 with an empty body.
    std::string verb;
    // Sent with its percent escapes. The server splits at slashes before it decodes, so a%2Fb
    // arrives as the single argument a/b, while a/b would be two arguments.
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;
    // GET and DELETE ignore it: DeleteReadsNoBody sends "x" to EchoString and gets an empty string
    // back.
    std::string body;
    int status;
    // nullopt, written {} in the rows, expects that the reply sets no reason phrase of its own; a
    // given text must match exactly.
    std::optional<std::string> reason;
    std::string replyBody;
    // Takes one of the three markers above. Any other text falls into the last branch of
    // MatchTheTable and is treated like kAnyPragma.
    std::string pragma;
};
// gtest finds this overload through the argument's namespace and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

class RESTServerTest : public ::testing::Test {
protected:
    RESTServerTest() {
        // The handler supplies the class definition on request, so it is set, and the class
        // attached to the server, before Loaded() runs.
        serverClass.OnGetClass = [this](TDSServerClass &, TDSPersistentClass &c) { c = testing::SampleClass(record); };
        serverClass.SetServer(&server);
        server.Loaded();
        // The timeout counts in the units of the fixture clock. The session stays usable when
        // exactly 1200000 have passed since its last use and is expired at 1200001.
        openSession = sessions.Open(1200000);
    }

    // Takes the request by reference so that a test can read its BodyReads counter afterwards, or
    // change some fields and send the same object again.
    TDSRESTReply Run(TMemoryRESTRequest &request) {
        TDSRESTReply reply;
        rest.ProcessREST(request, reply, sessions);
        return reply;
    }
    // Sets no verb, so it relies on the default of TMemoryRESTRequest acting as GET; with POST,
    // EchoString would be looked up as updateEchoString and not be found.
    TDSRESTReply Get(std::string path, std::string query = "") {
        TMemoryRESTRequest request;
        request.Path = std::move(path);
        request.QueryText = std::move(query);
        return Run(request);
    }
    // The verb can be replaced, which lets the CloseSession tests send GET, HEAD and PATCH through
    // the same helper.
    TDSRESTReply Post(std::string path, std::string body, std::string verb = "POST") {
        TMemoryRESTRequest request;
        request.Verb = std::move(verb);
        request.Path = std::move(path);
        request.BodyBytes = std::move(body);
        return Run(request);
    }
    std::string Sid() const { return openSession->SessionName(); }
    std::string WithSid(std::string text) const {
        // Searches from the start again after each replacement. This ends because a session name
        // is made of digits and dots and so cannot bring in a new marker. The 5 is the length of
        // "{sid}": with session 1.2.3, "sid={sid}" becomes "sid=1.2.3".
        for (std::size_t at; (at = text.find("{sid}")) != std::string::npos;)
            text.replace(at, 5, Sid());
        return text;
    }

    // The session table reads this clock through a lambda that captures the fixture, so it is
    // declared before the table. Time stands still unless a test adds to it.
    std::atomic<std::int64_t> now{50000};
    TDSSessionTable sessions{[this] { return now.load(); }};
    // Handed to SampleClass by the class handler, so it is declared ahead of the server objects
    // and outlives them.
    testing::TInstanceRecord record;
    TDSServer server;
    TDSServerClass serverClass{u"DSServerClass1"};
    TDSRESTServer rest{server};
    // Shared ownership keeps the object readable after the table has closed or expired the
    // session, so tests can still ask for its Status().
    std::shared_ptr<TDSRESTSession> openSession;
};

const std::string kUpload = R"({"sessionid":"42","image":"AAAA","filename":"a.png"})";
// The method returns a string that is itself JSON, so its quotes are escaped once more inside the
// result array.
const std::string kSuccess = R"({"result":["{\"result\":\"success\"}"]})";
// Uses the member SessionExpired where the other failure texts use error, so a client can tell the
// two apart by the member name.
const std::string kExpired =
    R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})";
// Answers malformed JSON and invalid UTF-8, and also well-formed bodies that nest too deeply or
// whose parsed values would take too much room.
const std::string kNoJson = R"({"error":"Message content is not a valid JSON value."})";
// Answers a parameter that needs an object and gets something else: no body, an empty _parameters
// array, a JSON array, string or number, or text from the path.
const std::string kNoObject = R"({"error":"No JSON object"})";

// The key is the name as it was looked up, in the letter case of the request and with the prefix
// of the verb. A POST to TOstrelHelper/EchoString reports TOstrelHelper.updateEchoString. If the
// method segment is in apostrophes, the class name stands alone.
std::string NotFound(const std::string &key) {
    return "{\"error\":\"" + key + " method not found in the server method list\"}";
}
// filled counts the input parameters the method could take, given the arguments in the path.
// EchoString/a/b has one parameter for two arguments and so reports 1 out of 2.
std::string ConsumedOnly(const std::string &key, int filled, int given) {
    return "{\"error\":\"Server method " + key + " consumed only " + std::to_string(filled) +
           " input parameters out of " + std::to_string(given) +
           ". Either call with more parameters or change method definition.\"}";
}
const std::string kInvalidFormat =
    R"({"error":"Invalid request format. \/className\/methodName and eventual parameters expected."})";

// Combines the fixture with the row, so the constructor opens a new session for each row before
// its request is sent.
class RESTReplies : public RESTServerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RESTReplies, MatchTheTable) {
    const ReplyCase &c = GetParam();
    TMemoryRESTRequest request;
    request.Verb = c.verb;
    request.Path = c.path;
    // The marker can only be replaced here: the rows are built before the tests run, while the
    // session and its name come into being with the fixture.
    request.QueryText = WithSid(c.query);
    for (const auto &[name, value] : c.headers)
        request.Headers[name] = WithSid(value);
    request.BodyBytes = c.body;
    // Counted after the fixture has opened its session, so a session created by the request shows
    // up as exactly one more.
    const std::size_t before = sessions.Count();

    const TDSRESTReply reply = Run(request);
    EXPECT_EQ(reply.StatusCode, c.status);
    EXPECT_EQ(reply.ReasonPhrase, c.reason);
    EXPECT_EQ(reply.Body, c.replyBody);
    const std::optional<std::string> pragma = reply.HeaderValue("Pragma");
    if (c.pragma == kNoPragma) {
        EXPECT_EQ(pragma, std::nullopt);
    } else if (c.pragma == kSamePragma) {
        // The clock has not moved since the session was opened, so the whole timeout is left and
        // the header can be compared as fixed text.
        EXPECT_EQ(pragma, "dssession=" + Sid() + ",dssessionexpires=1200000");
    } else {
        // Has to be an ASSERT, since the checks below dereference the optional and must not run
        // when the header is absent.
        ASSERT_TRUE(pragma);
        EXPECT_TRUE(
            std::regex_match(*pragma, std::regex(R"(dssession=\d{1,6}\.\d{1,6}\.\d{1,6},dssessionexpires=1200000)")))
            << *pragma;
        // The pattern alone would also match the open session. Only the different id together with
        // the grown count shows that the request opened a session of its own and left it in the
        // table.
        EXPECT_NE(*pragma, "dssession=" + Sid() + ",dssessionexpires=1200000");
        EXPECT_EQ(sessions.Count(), before + 1);
    }
}

// Shares its letter with the prefix of raw string literals, so a quote must not follow it
// directly: R"(x)" is a raw string, while R + "/x" joins two strings.
const std::string R = "/datasnap/rest/TOstrelHelper";

INSTANTIATE_TEST_SUITE_P(
    Protocol, RESTReplies,
    ::testing::Values(
        ReplyCase{"Echo", "GET", R + "/EchoString/abc", "", {}, "", 200, {}, R"({"result":["abc"]})", kAnyPragma},
        ReplyCase{"AnyLetterCase",
                  "GET",
                  "/DATASNAP/REST/tostrelhelper/ECHOSTRING/abc",
                  "",
                  {},
                  "",
                  200,
                  {},
                  R"({"result":["abc"]})",
                  kAnyPragma},
        ReplyCase{"NoArgument", "GET", R + "/EchoString", "", {}, "", 200, {}, R"({"result":[""]})", kAnyPragma},
        ReplyCase{"NullArgument", "GET", R + "/EchoString/null", "", {}, "", 200, {}, R"({"result":[""]})", kAnyPragma},
        ReplyCase{"NullOnlyInLowerCase",
                  "GET",
                  R + "/EchoString/NULL",
                  "",
                  {},
                  "",
                  200,
                  {},
                  R"({"result":["NULL"]})",
                  kAnyPragma},
        ReplyCase{
            "EscapedSlash", "GET", R + "/EchoString/a%2Fb", "", {}, "", 200, {}, R"({"result":["a\/b"]})", kAnyPragma},
        ReplyCase{
            "Euro", "GET", R + "/EchoString/%E2%82%AC", "", {}, "", 200, {}, R"({"result":["\u20AC"]})", kAnyPragma},
        ReplyCase{
            "PercentU", "GET", R + "/EchoString/%u00e9+", "", {}, "", 200, {}, R"({"result":["\u00E9+"]})", kAnyPragma},
        ReplyCase{
            "TrailingSlash", "GET", R + "/EchoString/abc/", "", {}, "", 200, {}, R"({"result":["abc"]})", kAnyPragma},
        ReplyCase{"EmptyArgument", "GET", R + "/EchoString//", "", {}, "", 200, {}, R"({"result":[""]})", kAnyPragma},
        ReplyCase{"Reverse", "GET", R + "/ReverseString/abc", "", {}, "", 200, {}, R"({"result":["cba"]})", kAnyPragma},
        ReplyCase{"SurplusArgument",
                  "GET",
                  R + "/EchoString/a/b",
                  "",
                  {},
                  "",
                  500,
                  {},
                  ConsumedOnly("TOstrelHelper.EchoString", 1, 2),
                  kAnyPragma},
        ReplyCase{"SurplusOnNoArgs",
                  "GET",
                  R + "/NoArgs/x",
                  "",
                  {},
                  "",
                  500,
                  {},
                  ConsumedOnly("TOstrelHelper.NoArgs", 0, 1),
                  kAnyPragma},
        ReplyCase{"PostGetsThePrefix",
                  "POST",
                  R + "/EchoString/abc",
                  "",
                  {},
                  "",
                  500,
                  {},
                  NotFound("TOstrelHelper.updateEchoString"),
                  kAnyPragma},
        ReplyCase{"Upload", "POST", R + "/UploadImage", "", {}, kUpload, 200, {}, kSuccess, kAnyPragma},
        ReplyCase{"UploadInParameters",
                  "POST",
                  R + "/UploadImage",
                  "",
                  {},
                  R"({"_parameters":[)" + kUpload + "]}",
                  200,
                  {},
                  kSuccess,
                  kAnyPragma},
        ReplyCase{"UploadEmptyParameters",
                  "POST",
                  R + "/UploadImage",
                  "",
                  {},
                  R"({"_parameters":[]})",
                  500,
                  {},
                  kNoObject,
                  kAnyPragma},
        ReplyCase{"UploadNoBody", "POST", R + "/UploadImage", "", {}, "", 500, {}, kNoObject, kAnyPragma},
        ReplyCase{"QuotedMethodTakesNoPrefix",
                  "POST",
                  R + "/%22updateUploadImage%22",
                  "",
                  {},
                  kUpload,
                  200,
                  {},
                  kSuccess,
                  kAnyPragma},
        ReplyCase{"UploadPathArgumentIsNoObject",
                  "GET",
                  R + "/updateUploadImage/x",
                  "",
                  {},
                  "",
                  500,
                  {},
                  kNoObject,
                  kAnyPragma},
        ReplyCase{
            "UploadByGetReadsNoBody", "GET", R + "/updateUploadImage", "", {}, kUpload, 500, {}, kNoObject, kAnyPragma},
        ReplyCase{"NotJson", "POST", R + "/UploadImage", "", {}, "{not json", 500, {}, kNoJson, kAnyPragma},
        ReplyCase{"PutGetsAccept",
                  "PUT",
                  R + "/UploadImage",
                  "",
                  {},
                  kUpload,
                  500,
                  {},
                  NotFound("TOstrelHelper.acceptUploadImage"),
                  kAnyPragma},
        ReplyCase{"DeleteGetsCancel",
                  "DELETE",
                  R + "/UploadImage",
                  "",
                  {},
                  "",
                  500,
                  {},
                  NotFound("TOstrelHelper.cancelUploadImage"),
                  kAnyPragma},
        ReplyCase{"PutAnswers201",
                  "PUT",
                  R + "/%22EchoString%22",
                  "",
                  {},
                  R"("put")",
                  201,
                  {},
                  R"({"result":["put"]})",
                  kAnyPragma},
        ReplyCase{"DeleteReadsNoBody",
                  "DELETE",
                  R + "/%22EchoString%22",
                  "",
                  {},
                  R"("x")",
                  200,
                  {},
                  R"({"result":[""]})",
                  kAnyPragma},
        ReplyCase{"QuotedEchoFromBody",
                  "POST",
                  R + "/%22EchoString%22",
                  "",
                  {},
                  R"("from body")",
                  200,
                  {},
                  R"({"result":["from body"]})",
                  kAnyPragma},
        ReplyCase{"ApostropheIsNotFound",
                  "GET",
                  R + "/'EchoString'",
                  "",
                  {},
                  "",
                  500,
                  {},
                  NotFound("TOstrelHelper"),
                  kAnyPragma},
        ReplyCase{"MethodError",
                  "GET",
                  R + "/Fail/it%20broke%20%22here%22",
                  "",
                  {},
                  "",
                  500,
                  {},
                  R"({"error":"it broke \"here\""})",
                  kAnyPragma},
        ReplyCase{"BrokenEscape",
                  "GET",
                  R + "/EchoString/%zz",
                  "",
                  {},
                  "",
                  500,
                  {},
                  R"({"error":"Invalid escape sequence in request path segment %zz"})",
                  kAnyPragma},
        ReplyCase{"EscapeNotUtf8",
                  "GET",
                  R + "/EchoString/%FF",
                  "",
                  {},
                  "",
                  500,
                  {},
                  R"({"error":"Invalid escape sequence in request path segment %FF"})",
                  kAnyPragma},
        ReplyCase{"RestAlone", "GET", "/datasnap/rest", "", {}, "", 500, {}, kInvalidFormat, kAnyPragma},
        ReplyCase{"ClassOnly", "GET", "/datasnap/rest/TOstrelHelper/", "", {}, "", 500, {}, kInvalidFormat, kAnyPragma},
        ReplyCase{"EmptyClass", "GET", "/datasnap/rest//EchoString", "", {}, "", 500, {}, kInvalidFormat, kAnyPragma},
        ReplyCase{"NotDatasnap",
                  "GET",
                  "/datasnapx/rest/TOstrelHelper/EchoString",
                  "",
                  {},
                  "",
                  404,
                  "Expected datasnap context in request /datasnapx/rest/TOstrelHelper/EchoString",
                  "",
                  kNoPragma},
        ReplyCase{
            "DatasnapAlone",
            "GET",
            "/datasnap",
            "",
            {},
            "",
            501,
            {},
            "Specified protocol in request  is not supported. Current supported protocols are: rest, json, tunnel",
            kNoPragma},
        ReplyCase{"OtherProtocol",
                  "GET",
                  "/datasnap/cache/x",
                  "",
                  {},
                  "",
                  501,
                  {},
                  "Specified protocol in request /cache/x is not supported. Current supported protocols are: rest, "
                  "json, tunnel",
                  kNoPragma},
        ReplyCase{"Patch", "PATCH", R + "/EchoString/abc", "", {}, "", 500, {}, "", kNoPragma},
        ReplyCase{"Head", "HEAD", R + "/EchoString/abc", "", {}, "", 500, {}, "", kAnyPragma},
        ReplyCase{"Options", "OPTIONS", R + "/EchoString/abc", "", {}, "", 500, {}, "", kAnyPragma},
        ReplyCase{"LowerCaseVerb", "get", R + "/EchoString/abc", "", {}, "", 500, {}, "", kAnyPragma},
        ReplyCase{"SessionInPragma",
                  "GET",
                  R + "/EchoString/abc",
                  "",
                  {{"Pragma", "dssession={sid}"}},
                  "",
                  200,
                  {},
                  R"({"result":["abc"]})",
                  kSamePragma},
        ReplyCase{"SessionInQuery",
                  "GET",
                  R + "/EchoString/abc",
                  "sid={sid}",
                  {},
                  "",
                  200,
                  {},
                  R"({"result":["abc"]})",
                  kSamePragma},
        ReplyCase{"SessionIdQueryName",
                  "GET",
                  R + "/EchoString/abc",
                  "SessionId={sid}",
                  {},
                  "",
                  200,
                  {},
                  R"({"result":["abc"]})",
                  kSamePragma},
        ReplyCase{"QueryBeforePragma",
                  "GET",
                  R + "/EchoString/abc",
                  "sid={sid}",
                  {{"Pragma", "dssession=1.2.3"}},
                  "",
                  200,
                  {},
                  R"({"result":["abc"]})",
                  kSamePragma},
        ReplyCase{"UnknownSession",
                  "GET",
                  R + "/EchoString/abc",
                  "",
                  {{"Pragma", "dssession=1.2.3"}},
                  "",
                  403,
                  "Session has expired",
                  kExpired,
                  kNoPragma},
        ReplyCase{"MalformedSession",
                  "GET",
                  R + "/EchoString/abc",
                  "sid=abc",
                  {},
                  "",
                  403,
                  "Session has expired",
                  kExpired,
                  kNoPragma},
        ReplyCase{"RejectedFilter", "GET", R + "/EchoString/abc", "json=maybe", {}, "", 409, {}, "", kNoPragma},
        ReplyCase{"AcceptedFilter",
                  "GET",
                  R + "/EchoString/abc",
                  "json=true&other=1",
                  {},
                  "",
                  200,
                  {},
                  R"({"result":["abc"]})",
                  kAnyPragma},
        ReplyCase{
            "AdminWithoutPrefix",
            "POST",
            "/datasnap/rest/DSAdmin/GetServerClasses",
            "",
            {},
            "",
            200,
            {},
            R"({"result":[[{"ClassName":"DSAdmin","LifeCycle":"Session"},{"ClassName":"DSMetadata","LifeCycle":"Session"},{"ClassName":"TOstrelHelper","LifeCycle":"Session"}]]})",
            kAnyPragma},
        ReplyCase{"DSAdminCaseMatters",
                  "POST",
                  "/datasnap/rest/dsadmin/GetServerClasses",
                  "",
                  {},
                  "",
                  500,
                  {},
                  NotFound("dsadmin.updateGetServerClasses"),
                  kAnyPragma}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return info.param.name; });

// Covers how a posted body is spread over the parameters. Only the reply's body is compared, so
// success and failure are told apart by its text and not by the status.
struct BodyCase {
    std::string name;
    std::string path; // after the class
    // Goes out by POST, so /UploadImage reaches updateUploadImage, while the quoted %22Concat%22
    // and %22EchoString%22 are called under their own names.
    std::string body;
    std::string replyBody;
};
void PrintTo(const BodyCase &c, std::ostream *os) {
    *os << c.name;
}

class RESTBodies : public RESTServerTest, public ::testing::WithParamInterface<BodyCase> {};

// A body of about 1 MB: `item` repeated with commas between head and tail.
std::string Repeated(const std::string &head, const std::string &item, const std::string &tail) {
    // The first item goes in without a comma, so that the loop can put one before each further
    // item and the result stays well-formed JSON.
    std::string body = head + item;
    // The size counts the head but not the tail. An item such as 0 adds two bytes with its comma,
    // so the body ends up with about half a million values.
    while (body.size() < 1000000)
        body += "," + item;
    return body + tail;
}

TEST_P(RESTBodies, FillParametersFromTheBody) {
    const TDSRESTReply reply = Post(R + GetParam().path, GetParam().body);
    EXPECT_EQ(reply.Body, GetParam().replyBody);
}

// Path arguments fill the parameters first and the body supplies the rest: /x with body "y" gives
// x|y. An object whose sole member is a _parameters array hands out its elements in turn; with
// another member beside it, or with something other than an array, the whole body goes to one
// parameter. A number keeps its spelling, so 12.50 does not become 12.5, and null or a missing
// element turns into an empty string. The last rows are refused as a whole; DeepNesting opens
// 100000 arrays and must get an error reply rather than exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RESTBodies,
    ::testing::Values(
        BodyCase{"ParametersInTurn", "/%22Concat%22", R"({"_parameters":["a","b"]})", R"({"result":["a|b"]})"},
        BodyCase{"MissingElementIsNull", "/%22Concat%22", R"({"_parameters":["a"]})", R"({"result":["a|"]})"},
        BodyCase{"NumberGivesItsText", "/%22Concat%22", R"({"_parameters":[12.50,null]})", R"({"result":["12.50|"]})"},
        BodyCase{"PathFirstThenBody", "/%22Concat%22/x", R"("y")", R"({"result":["x|y"]})"},
        BodyCase{"WholeBodyToOneParameter", "/%22Concat%22", R"("y")", R"({"result":["y|"]})"},
        BodyCase{"OtherMembersBesideParameters", "/%22EchoString%22", R"({"_parameters":["a"],"x":1})",
                 R"({"result":["{\"_parameters\":[\"a\"],\"x\":1}"]})"},
        BodyCase{"ParametersNotAnArray", "/%22EchoString%22", R"({"_parameters":"a"})",
                 R"({"result":["{\"_parameters\":\"a\"}"]})"},
        BodyCase{"TrueGivesItsText", "/%22EchoString%22", "true", R"({"result":["true"]})"},
        BodyCase{"NullGivesEmptyText", "/%22EchoString%22", "null", R"({"result":[""]})"},
        BodyCase{"BodyArrayIsNoObject", "/UploadImage", R"([{"sessionid":"1"}])", kNoObject},
        BodyCase{"BodyStringIsNoObject", "/UploadImage", R"("text")", kNoObject},
        BodyCase{"BodyNumberIsNoObject", "/UploadImage", "42", kNoObject},
        BodyCase{"InvalidUtf8", "/UploadImage", "{\"sessionid\":\"\xC3\x28\"}", kNoJson},
        BodyCase{"TrailingGarbage", "/UploadImage", kUpload + "x", kNoJson},
        BodyCase{"DeepNesting", "/UploadImage", std::string(100000, '[') + std::string(100000, ']'), kNoJson},
        // Bodies whose values would take more than twice their size.
        BodyCase{"ManySmallNumbers", "/UploadImage", Repeated(R"({"sessionid":"1","x":[)", "0", "]}"), kNoJson},
        BodyCase{"ManyShortStrings", "/%22EchoString%22", Repeated("[", R"("")", "]"), kNoJson},
        BodyCase{"ManyMembers", "/UploadImage", Repeated("{", R"("":0)", "}"), kNoJson},
        BodyCase{"ArraysSideBySide", "/%22EchoString%22", Repeated("[", "[[[[]]]]", "]"), kNoJson}),
    [](const ::testing::TestParamInfo<BodyCase> &info) { return info.param.name; });

TEST_F(RESTServerTest, TheBodyIsReadOnceAndOnlyWhenAParameterNeedsIt) {
    // One request object serves all four calls. Its body stays in place throughout, so a count of
    // zero means that the server did not ask for it.
    TMemoryRESTRequest request;
    request.Verb = "POST";
    request.Path = R + "/%22Concat%22";
    request.BodyBytes = R"({"_parameters":["a","b"]})";
    Run(request);
    // Concat has two parameters to fill from the body, yet one read has to serve both.
    EXPECT_EQ(request.BodyReads, 1);

    request.Path = R + "/%22Concat%22/a/b"; // both from the path
    // The counter adds up over calls, so it is cleared by hand. The checks after this one rely on
    // it staying at zero.
    request.BodyReads = 0;
    EXPECT_EQ(Run(request).Body, R"({"result":["a|b"]})");
    EXPECT_EQ(request.BodyReads, 0);

    // Both parameters are still open here, but GET does not turn to the body: they become empty
    // strings and only Concat's separator is left.
    request.Verb = "GET";
    request.Path = R + "/Concat";
    EXPECT_EQ(Run(request).Body, R"({"result":["|"]})");
    EXPECT_EQ(request.BodyReads, 0);

    request.Verb = "POST";
    request.Path = R + "/Concat"; // updateConcat does not exist: nothing read
    Run(request);
    EXPECT_EQ(request.BodyReads, 0);
}

TEST_F(RESTServerTest, AcceptApplicationRestAddsAContentType) {
    TMemoryRESTRequest request;
    request.Path = R + "/EchoString/abc";
    // The type stands second in a list, so it has to be found within the header; comparing the
    // whole value would miss it.
    request.Headers["Accept"] = "text/html, application/rest";
    const TDSRESTReply reply = Run(request);
    EXPECT_EQ(reply.Body, R"({"result":["abc"]})");
    EXPECT_EQ(reply.HeaderValue("Content-Type"), "application/rest");
    // Without that Accept entry the REST layer names no content type and leaves the choice to the
    // layers above it.
    EXPECT_EQ(Get(R + "/EchoString/abc").HeaderValue("Content-Type"), std::nullopt);
}

TEST_F(RESTServerTest, CloseSessionEndsTheSessionItNames) {
    // CloseSession stands where a class name would, and the path needs no method after it.
    const TDSRESTReply reply = Get("/datasnap/rest/CloseSession/", "sid=" + Sid());
    EXPECT_EQ(reply.StatusCode, 200);
    // The result travels in the reason phrase and the body stays empty, unlike the reply to a
    // method call.
    EXPECT_EQ(reply.ReasonPhrase, "{\"result\":[true]}");
    EXPECT_EQ(reply.Body, "");
    EXPECT_EQ(reply.HeaderValue("Pragma"), std::nullopt);
    EXPECT_EQ(openSession->Status(), TDSSessionStatus::Closed);

    // A closed id gets the same answer as one that never existed.
    const TDSRESTReply later = Get(R + "/EchoString/abc", "sid=" + Sid());
    EXPECT_EQ(later.StatusCode, 403);
    EXPECT_EQ(later.ReasonPhrase, "Session has expired");
}

TEST_F(RESTServerTest, CloseSessionWithoutIdOpensAndClosesOne) {
    const std::size_t before = sessions.Count();
    // The verb makes no difference among these three, although HEAD on a server method ends in a
    // 500. The path also shows that letter case and a trailing segment are ignored.
    for (const char *verb : {"GET", "POST", "HEAD"}) {
        const TDSRESTReply reply = Post("/datasnap/rest/closesession/x", "", verb);
        EXPECT_EQ(reply.StatusCode, 200) << verb;
        EXPECT_EQ(reply.ReasonPhrase, "{\"result\":[true]}");
    }
    // Each round opened a session and closed it again. The unchanged count shows that closing
    // removes it from the table, so such calls do not pile up sessions.
    EXPECT_EQ(sessions.Count(), before);
    // PATCH is refused here as well, so the check of the verb also covers CloseSession.
    EXPECT_EQ(Post("/datasnap/rest/CloseSession/", "", "PATCH").StatusCode, 500);
}

TEST_F(RESTServerTest, AnIdleSessionExpiresAndAnErrorLeavesItValid) {
    // The method's failure must not harm the session: the next call uses the same id and expects
    // 200.
    EXPECT_EQ(Get(R + "/Fail/x", "sid=" + Sid()).StatusCode, 500);
    // The clock goes from 50000 to 1250000, exactly the timeout after opening, which still counts
    // as valid. That call renews the session, so the next step of 1200001 is measured from 1250000
    // and is the first value past the limit.
    now += 1200000;
    EXPECT_EQ(Get(R + "/EchoString/abc", "sid=" + Sid()).StatusCode, 200); // used exactly at the limit
    now += 1200001;
    const TDSRESTReply reply = Get(R + "/EchoString/abc", "sid=" + Sid());
    EXPECT_EQ(reply.StatusCode, 403);
    EXPECT_EQ(reply.Body, kExpired);
    EXPECT_EQ(reply.HeaderValue("Pragma"), std::nullopt);
    EXPECT_EQ(openSession->Status(), TDSSessionStatus::Expired);
}

TEST_F(RESTServerTest, PragmaCountsTheTimeLeft) {
    TMemoryRESTRequest request;
    request.Path = R + "/EchoString/abc";
    request.QueryText = "sid=" + Sid();
    // The request itself counts as use of the session, so the 10 that passed since opening are not
    // subtracted: the header says 1200000 and not 1199990.
    now += 10;
    // The clock moves while the call runs: the header is set before the call.
    EXPECT_EQ(Run(request).HeaderValue("Pragma"), "dssession=" + Sid() + ",dssessionexpires=1200000");
}

TEST_F(RESTServerTest, RejectedFilterStillMarksTheSessionAsUsed) {
    now += 5000;
    // Query fields are handled from left to right. The sid comes first here, so the session is
    // found and marked as used before the bad json value ends the request with 409.
    EXPECT_EQ(Get(R + "/EchoString/abc", "sid=" + Sid() + "&json=x").StatusCode, 409);
    EXPECT_EQ(openSession->LastActivity(), now);
    // With json in front, the sid is not reached. The request then counts as one without an id and
    // leaves a new session in the table, even though it is rejected.
    const std::size_t before = sessions.Count();
    EXPECT_EQ(Get(R + "/EchoString/abc", "json=x&sid=" + Sid()).StatusCode, 409); // rejection ends the query reading
    EXPECT_EQ(sessions.Count(), before + 1);
}

TEST_F(RESTServerTest, EveryCallHasItsOwnInstanceGoneWithItsReply) {
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Get(R + "/EchoString/abc", "sid=" + Sid()).StatusCode, 200);
    // EchoString takes one argument, so this call fails, but only after its instance exists. That
    // is why three instances are expected below for two successful calls.
    EXPECT_EQ(Get(R + "/EchoString/a/b", "sid=" + Sid()).StatusCode, 500); // fails after preparing
    // Taken after the last request, so the test does not hold the record's lock while an instance
    // may still report to it.
    std::lock_guard lock(record.Lock);
    ASSERT_EQ(record.Created.size(), 3u);
    // The class is listed with the life cycle Session in AdminWithoutPrefix, yet two calls under
    // one session id get different instances.
    EXPECT_NE(record.Created[0], record.Created[1]);
    EXPECT_TRUE(record.Alive.empty());
}

TEST_F(RESTServerTest, NoInstanceWhenTheKeyIsNotFound) {
    // This one fails because updateEchoString does not exist, the next because the path names no
    // class. Both must be settled before an instance is made.
    Post(R + "/EchoString/abc", "");
    Get("/datasnap/rest");
    std::lock_guard lock(record.Lock);
    EXPECT_TRUE(record.Created.empty());
}

TEST_F(RESTServerTest, TheThreadHoldsTheSessionAndComOnlyDuringTheRequest) {
    // Filled inside Invoke and read after ProcessREST has returned, when the thread's own state
    // has already been reset.
    struct TSeen {
        TDSRESTSession *session = nullptr;
        platform::ComThreadRecord com;
    } seen;
    // A server object whose only method records what the thread holds at the moment of the call.
    struct TProbe final : TDSServerObject {
        explicit TProbe(TSeen &seen) : seen_(seen) {}
        TDSMethodResult Invoke(const TDSMethodInfo &, const std::vector<TDSArgument> &) override {
            seen_.session = CurrentRESTSession();
            seen_.com = platform::CurrentComThreadRecord();
            return std::u16string(u"probe");
        }
        // Refers to the test's local variable, since the instance itself is gone by the time the
        // reply is checked.
        TSeen &seen_;
    };
    // A separate server that offers the probe class, used with the fixture's session table so that
    // the session seen during the call can be compared with openSession.
    TDSServer probeServer;
    TDSServerClass probeClass;
    probeClass.OnGetClass = [&](TDSServerClass &, TDSPersistentClass &c) {
        // Look has a string return value and no input parameters, so the path ends at the method
        // name.
        c.ClassInfo = {u"TProbe", {{u"Look", {{u"ReturnValue", TDSParameterDirection::ReturnValue, u"string"}}}}};
        c.CreateInstance = [&seen] { return std::make_unique<TProbe>(seen); };
    };
    probeClass.SetServer(&probeServer);
    probeServer.Loaded();
    TDSRESTServer probeRest(probeServer);

    // The value -1 stands for unset. Both rounds have to open COM in multithreaded mode.
    for (int flags : {-1, platform::COINIT_MULTITHREADED}) {
        platform::CoInitFlags = flags; // unset means multithreaded too
        TMemoryRESTRequest request;
        request.Path = "/datasnap/rest/TProbe/Look";
        request.QueryText = "sid=" + Sid();
        TDSRESTReply reply;
        probeRest.ProcessREST(request, reply, sessions);
        EXPECT_EQ(reply.Body, R"({"result":["probe"]})");
        EXPECT_EQ(seen.session, openSession.get());
        EXPECT_EQ(seen.com.mode, platform::COINIT_MULTITHREADED);
        // The count is 1 during the call and 0 after it, so each request closes COM as often as it
        // opens it and leaves the thread as it found it.
        EXPECT_EQ(seen.com.openCount, 1);
        EXPECT_EQ(CurrentRESTSession(), nullptr);
        EXPECT_EQ(platform::CurrentComThreadRecord().openCount, 0);
    }
    // The flag is global, so it is set back to unset for the tests that follow. The EXPECT checks
    // above do not leave the function, so this line is reached even when one of them fails.
    platform::CoInitFlags = -1;
}

TEST_F(RESTServerTest, HugeNumbersOfSegmentsAndLongSegmentsAreAnswered) {
    std::string path = R + "/EchoString";
    // The surplus is reported with the full number of arguments, so all 100000 segments have to be
    // split and counted without the path being cut short.
    for (int i = 0; i < 100000; ++i)
        path += "/x";
    EXPECT_EQ(Get(path).Body, ConsumedOnly("TOstrelHelper.EchoString", 1, 100000));
    // 1 << 20 is 1048576 characters. The letter a needs no JSON escape, so the text must come back
    // unchanged in length.
    const std::string longText(1 << 20, 'a');
    EXPECT_EQ(Get(R + "/EchoString/" + longText).Body, "{\"result\":[\"" + longText + "\"]}");
}

TEST_F(RESTServerTest, BasicCredentialsNameTheNewSessionsUser) {
    TMemoryRESTRequest request;
    request.Path = R + "/EchoString/abc";
    request.Headers["Authorization"] = "Basic YWxpY2U6c2VjcmV0"; // alice:secret
    const TDSRESTReply reply = Run(request);
    const std::string pragma = reply.HeaderValue("Pragma").value_or("");
    // Cuts the id out of the header: "dssession=" is 10 characters long and the comma ends the id.
    // In "dssession=1.2.3,dssessionexpires=1200000" the comma is at index 15, so 5 characters from
    // index 10 give 1.2.3.
    const std::string id = pragma.substr(10, pragma.find(',') - 10);
    auto session = sessions.Find(id);
    // Stops the test when the table does not know the id, as the next line dereferences the
    // pointer.
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->UserName(), "alice");
}

} // namespace
} // namespace ostrel::rest
