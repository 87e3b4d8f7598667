// End-to-end: the real ostrel-host over loopback sockets, serving the test
// extension.

#include "exchange/call_placement.h"
#include "host_test_fixture.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace ostrel::host::testing {
namespace {

// Reads the test extension's "name=value" lines, split at the first '=' so that values may contain
// more of them: "QUERY_STRING=x=1&y=%41" gives "x=1&y=%41". A line without '=' that ends in '!'
// stands for a variable the host did not have and becomes "<absent>", which keeps it apart from an
// empty value. Other lines are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> ParseLines(const std::string &body) {
    std::map<std::string, std::string> values;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
        else if (!line.empty() && line.back() == '!')
            values[line.substr(0, line.size() - 1)] = "<absent>";
    }
    return values;
}

// Request bodies whose bytes depend on their position. The values run from 'A' to 'y', so no CR or
// LF occurs. The i / 251 term shifts the cycle of 57 as the body goes on: byte 251 is 'q', where
// the plain cycle would give 'p'. Blocks that are lost, doubled or swapped therefore show up in a
// comparison.
std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('A' + (i * 7 + i / 251) % 57);
    return text;
}

// Checks the bytes the extension writes for n=..., the alphabet over and over, which is a
// different sequence from Pattern above. An empty body passes, so callers check the size first.
bool IsPattern(const std::string &body) {
    for (std::size_t i = 0; i < body.size(); ++i)
        if (body[i] != static_cast<char>('a' + i % 26))
            return false;
    return true;
}

// A few to spare: a hand-off slowed down by a busy machine does not count.
constexpr int kEnoughHandOffs = CallPlacement::kHandOffsToProve + 16;

// Sends pipelined /pending requests on one connection and reads every answer.
void HandRequestsOff(std::uint16_t port, int count) {
    RawClient client(port);
    // The requests go out in one write, before any answer is read, so they wait on the connection
    // together.
    std::string requests;
    for (int i = 0; i < count; ++i)
        requests += Get(kScript + "/pending");
    ASSERT_TRUE(client.Send(requests));
    // Reading the answers to the end means that the extension has answered the whole batch when
    // this returns. A failing ASSERT leaves just this helper, and the calling test runs on with
    // the failure recorded.
    for (int i = 0; i < count; ++i) {
        const auto response = client.Read();
        ASSERT_TRUE(response) << i;
        ASSERT_EQ(response->body, "answered later\n") << i;
    }
}

// `extra` must be whole header lines, each with its own CRLF, because the blank line that ends the
// head follows it directly. The length is taken from the body, so the two cannot disagree.
std::string Post(const std::string &target, const std::string &body, const std::string &extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

TEST_F(HostTest, PrintsTheListeningLineWithTheRealPort) {
    StartHost();
    EXPECT_EQ(host_->ListeningLine(),
              "listening on http://127.0.0.1:" + std::to_string(Port()) + "/scripts/OstrelHelper.dll/");
}

TEST_F(HostTest, RoutesTheScriptNameAndBelowToTheExtension) {
    StartHost();
    struct Case {
        std::string target;
        unsigned status;
        // Empty means that the body is not compared, as for the 404 replies.
        std::string body;
    };
    // The script name matches whatever its letter case, and what follows it is passed on as it
    // stands, "//" included. A bare prefix is not enough: with "x/y" straight after the name, the
    // path is a different one and gives 404.
    const Case cases[] = {
        {kScript + "/anything", 200, "test extension: /anything\n"},
        {kScript, 200, "test extension: \n"},
        {"/SCRIPTS/ostrelhelper.DLL/x", 200, "test extension: /x\n"},
        {kScript + "//", 200, "test extension: //\n"},
        {kScript + "x/y", 404, ""},
        {"/scripts", 404, ""},
        {"/other", 404, ""},
    };
    for (const auto &c : cases) {
        const auto response = Ask(Get(c.target));
        ASSERT_TRUE(response) << c.target;
        EXPECT_EQ(response->status, c.status) << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(response->body, c.body) << c.target;
        }
    }
}

TEST_F(HostTest, RootRedirectsToTheScriptName) {
    StartHost();
    const auto response = Ask(Get("/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302u);
    EXPECT_EQ(response->Header("location"), kScript + "/");
}

TEST_F(HostTest, GivesTheExtensionTheServerVariables) {
    StartHost();
    RawClient client(Port());
    // The script name is spelled unlike the configured one, and escapes stand in both path and
    // query, so the checks below can tell which variables are raw, decoded or taken from the
    // configuration.
    ASSERT_TRUE(client.Send("GET /Scripts/OstrelHelper.dll/vars/a%20b/c?x=1&y=%41 HTTP/1.1\r\n"
                            "Host: example.test:8123\r\nX-Custom-Thing: v1\r\nPragma: dssession=42\r\n\r\n"));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200u);
    auto vars = ParseLines(response->body);
    const std::string script = "/Scripts/OstrelHelper.dll";
    const std::string raw = script + "/vars/a%20b/c?x=1&y=%41";
    // The spelling the client used, not the configured "/scripts/".
    EXPECT_EQ(vars["SCRIPT_NAME"], script);
    // The path is decoded, "%20" to a blank, while the query below keeps its "%41".
    EXPECT_EQ(vars["PATH_INFO"], "/vars/a b/c");
    EXPECT_EQ(vars["URL"], script);
    EXPECT_EQ(vars["HTTP_URL"], raw);
    EXPECT_EQ(vars["UNENCODED_URL"], raw);
    EXPECT_EQ(vars["QUERY_STRING"], "x=1&y=%41");
    EXPECT_EQ(vars["REQUEST_METHOD"], "GET");
    EXPECT_EQ(vars["REMOTE_ADDR"], "127.0.0.1");
    // The client's own end of the connection, as the host sees it.
    EXPECT_EQ(vars["REMOTE_PORT"], std::to_string(client.LocalPort()));
    // The name comes from the Host field without its port. SERVER_PORT is the port really listened
    // on, not the 8123 the client claims.
    EXPECT_EQ(vars["SERVER_NAME"], "example.test");
    EXPECT_EQ(vars["SERVER_PORT"], std::to_string(Port()));
    EXPECT_EQ(vars["SERVER_PROTOCOL"], "HTTP/1.1");
    EXPECT_EQ(vars["SERVER_SOFTWARE"], "ostrel-host/1.0");
    // A standard variable without a value is present and empty. A header that was not sent, or an
    // unknown name, is absent, as the two checks further down show.
    EXPECT_EQ(vars["CONTENT_TYPE"], "");
    EXPECT_EQ(vars["CONTENT_LENGTH"], "0");
    EXPECT_EQ(vars["HTTP_HOST"], "example.test:8123");
    EXPECT_EQ(vars["HTTP_X_CUSTOM_THING"], "v1");
    EXPECT_EQ(vars["HTTP_PRAGMA"], "dssession=42");
    EXPECT_EQ(vars["HTTP_NOT_SENT"], "<absent>");
    EXPECT_EQ(vars["NO_SUCH_VARIABLE"], "<absent>");
    // The fields keep the order in which they were sent. The extension prints the line breaks as a
    // backslash and an 'n', since real ones would split the value across lines for ParseLines.
    EXPECT_EQ(vars["ALL_HTTP"], "HTTP_HOST:example.test:8123\\nHTTP_X_CUSTOM_THING:v1\\nHTTP_PRAGMA:dssession=42\\n");
    // PATH_TRANSLATED: the path info below the extension's folder.
    const std::string folder = TestExtension().substr(0, TestExtension().rfind('/'));
    EXPECT_EQ(vars["PATH_TRANSLATED"], folder + "/vars/a b/c");
    EXPECT_EQ(vars["ecb.method"], "GET");
    EXPECT_EQ(vars["ecb.query"], "x=1&y=%41");
    EXPECT_EQ(vars["ecb.pathInfo"], "/vars/a b/c");
    EXPECT_EQ(vars["ecb.pathTranslated"], folder + "/vars/a b/c");
    EXPECT_EQ(vars["ecb.total"], "0");
    EXPECT_EQ(vars["ecb.available"], "0");
    // A buffer that is too small makes the call fail and report the size it needs, instead of
    // giving a shortened value.
    EXPECT_EQ(vars["small-buffer"], "FALSE needed 4");
}

TEST_F(HostTest, PassesContentTypeAndLengthOfABody) {
    StartHost();
    const auto response = Ask(Post(kScript + "/vars", "hello", "Content-Type: application/json; charset=utf-8\r\n"));
    ASSERT_TRUE(response);
    auto vars = ParseLines(response->body);
    EXPECT_EQ(vars["REQUEST_METHOD"], "POST");
    EXPECT_EQ(vars["CONTENT_TYPE"], "application/json; charset=utf-8");
    EXPECT_EQ(vars["ecb.contentType"], "application/json; charset=utf-8");
    EXPECT_EQ(vars["CONTENT_LENGTH"], "5");
    // Total and available are equal: five bytes fit the preload, so the extension has the whole
    // body without calling ReadClient.
    EXPECT_EQ(vars["ecb.total"], "5");
    EXPECT_EQ(vars["ecb.available"], "5");
}

TEST_F(HostTest, PreloadsTheBodyAndHandsTheRestToReadClient) {
    StartHost();
    // Well inside the preload, exactly filling it, and past it. At 49152 bytes no read may be
    // needed; at 300000 the remaining 250848 bytes have to come through ReadClient.
    for (const std::size_t size : {std::size_t{100}, std::size_t{49152}, std::size_t{300000}}) {
        const std::string body = Pattern(size);
        const auto response = Ask(Post(kScript + "/echo", body));
        ASSERT_TRUE(response) << size;
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->Header("x-preloaded"), std::to_string(std::min<std::size_t>(size, 49152)));
        EXPECT_EQ(response->Header("x-total"), std::to_string(size));
        // Both sides are booleans: some reads were made exactly when the body is longer than the
        // preload.
        EXPECT_EQ(response->Header("x-reads") != "0", size > 49152) << size;
        EXPECT_EQ(response->Header("x-after-end"), "0") << "ReadClient past the end gives TRUE with 0 bytes";
        // Compared inside EXPECT_TRUE so that a failure does not print hundreds of thousands of
        // bytes.
        EXPECT_TRUE(response->body == body) << size;
    }
}

TEST_F(HostTest, ABodyWhoseRestComesLateStillReachesReadClientWhole) {
    StartHost();
    // The rest of the body comes in two parts, the second well after the
    // host has stopped waiting for it and started the call: the call's reads
    // must take each part as it comes, not wait for all that was missing.
    const std::string body = Pattern(200000);
    RawClient client(Port());
    // Announces 200000 bytes and sends half of them. That is more than the 49152-byte preload, so
    // what is still missing concerns ReadClient alone.
    ASSERT_TRUE(client.Send(Get(kScript + "/echo", "Content-Length: 200000\r\n", "POST") + body.substr(0, 100000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(client.Send(body.substr(100000)));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->Header("x-total"), "200000");
    // The body comes back whole and in order, though the two halves were sent 300 ms apart.
    EXPECT_TRUE(response->body == body);
}

TEST_F(HostTest, HandsAChunkedBodyOverWithItsLength) {
    StartHost();
    const std::string body = Pattern(70000);
    std::ostringstream request;
    request << "POST " << kScript << "/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Gives chunks of 30000, 30000 and 10000 bytes, announced in hex as 7530, 7530 and 2710. The
    // chunk extension after each size must be skipped and not end up in the body.
    for (std::size_t at = 0; at < body.size(); at += 30000) {
        const std::string piece = body.substr(at, 30000);
        request << std::hex << piece.size() << ";ext=1\r\n" << piece << "\r\n";
    }
    request << "0\r\n\r\n";
    RawClient client(Port());
    ASSERT_TRUE(client.Send(request.str()));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    // The decoded length, without sizes, extensions or line ends. As 49152 bytes are preloaded,
    // the other 20848 take the ReadClient path.
    EXPECT_EQ(response->Header("x-total"), "70000");
    EXPECT_EQ(response->Header("x-preloaded"), "49152");
    EXPECT_TRUE(response->body == body);
    // The connection stays usable.
    ASSERT_TRUE(client.Send(Get(kScript + "/count")));
    const auto next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200u);
}

TEST_F(HostTest, AnswersExpectContinueBeforeReadingTheBody) {
    StartHost();
    RawClient client(Port());
    ASSERT_TRUE(client.Send("POST " + kScript +
                            "/echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    // Read before any of the body is sent. A host that waited for the body first would leave both
    // sides waiting for each other.
    const auto interim = client.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    ASSERT_TRUE(client.Send("ping"));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "ping");
}

TEST_F(HostTest, RefusesABodyOverTheLimitBeforeTheExtensionSeesIt) {
    StartHost();
    RawClient client(Port());
    // Just the head is sent, so the refusal has to rest on the announced length.
    ASSERT_TRUE(
        client.Send("POST " + kScript + "/echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 30000001\r\n\r\n"));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413u);
    EXPECT_TRUE(client.ClosedByPeer());
    const auto count = Ask(Get(kScript + "/count"));
    ASSERT_TRUE(count);
    // The count includes the /count request itself, so 1 means that no earlier call was made.
    EXPECT_EQ(count->body, "1");
}

TEST_F(HostTest, RefusesAChunkedBodyThatGrowsOverTheLimit) {
    StartHost({"--max-body", "1000"});
    const std::string piece(600, 'z');
    // Hex 258 is 600, so the first chunk fits the limit of 1000 and the second brings the body to
    // 1200. No length is announced up front; the host can notice the excess only while it decodes.
    const std::string request = "POST " + kScript +
                                "/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" +
                                piece + "\r\n258\r\n" + piece + "\r\n0\r\n\r\n";
    const auto response = Ask(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413u);
}

TEST_F(HostTest, RefusesMalformedRequestsWithoutCallingTheExtension) {
    StartHost();
    const std::string target = kScript + "/vars";
    struct Case {
        const char *what;
        std::string request;
        unsigned status;
    };
    const std::string big(5000, 'a');
    std::string manyHeaders;
    // The fields are short, about a kilobyte in total, so it is their number that is refused and
    // not the size of the head. The "head too large" case tests the other limit with a single long
    // field.
    for (int i = 0; i < 101; ++i)
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    // Besides 400 for broken syntax or framing, the host answers 501 for a coding it does not know
    // or cannot decode, 414 for a target or query that is too long and 431 for a head with too
    // many fields or bytes. Get already sends a Host field, which is why one more makes two.
    const Case cases[] = {
        {"no target", "GET\r\n\r\n", 400},
        {"extra word in request line", "GET " + target + " HTTP/1.1 more\r\nHost: a\r\n\r\n", 400},
        {"bad version token", "GET " + target + " HTTX/1.1\r\nHost: a\r\n\r\n", 400},
        {"space in field name", Get(target, "Bad Name: x\r\n"), 400},
        {"line without colon", Get(target, "NoColon\r\n"), 400},
        {"Content-Length and Transfer-Encoding",
         Get(target, "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "POST") + "0\r\n\r\n", 400},
        {"Transfer-Encoding and Content-Length",
         Get(target, "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "POST") + "0\r\n\r\n", 400},
        {"differing Content-Length", Get(target, "Content-Length: 5\r\nContent-Length: 6\r\n", "POST") + "hello", 400},
        {"NUL in decoded path", Get(kScript + "/a%00b"), 400},
        {"CR in decoded path", Get(kScript + "/a%0db"), 400},
        {"LF in decoded path", Get(kScript + "/a%0Ab"), 400},
        {"LF as a UTF-16 escape", Get(kScript + "/a%u000Ab"), 400},
        {"bad escape", Get(kScript + "/a%zz"), 400},
        {"short escape", Get(kScript + "/a%4"), 400},
        {"lone percent", Get(kScript + "/a%"), 400},
        // What Beast 1.74 lets through.
        {"Transfer-Encoding gzip", Get(target, "Transfer-Encoding: gzip\r\n", "POST"), 400},
        {"chunked not last", Get(target, "Transfer-Encoding: chunked, gzip\r\n", "POST"), 400},
        {"unknown coding", Get(target, "Transfer-Encoding: xchunked\r\n", "POST"), 501},
        {"coding the server cannot decode", Get(target, "Transfer-Encoding: gzip, chunked\r\n", "POST") + "0\r\n\r\n",
         501},
        {"chunked on HTTP/1.0",
         "POST " + target + " HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunk size past 64 bits", Get(target, "Transfer-Encoding: chunked\r\n", "POST") + "1ffffffffffffffff\r\n",
         400},
        {"chunk size not hex", Get(target, "Transfer-Encoding: chunked\r\n", "POST") + "zz\r\n", 400},
        {"chunk without its CRLF", Get(target, "Transfer-Encoding: chunked\r\n", "POST") + "1\r\nab\r\n0\r\n\r\n", 400},
        {"obs-fold", Get(target, "X-Folded: one\r\n two\r\n"), 400},
        {"obs-fold with tab", Get(target, "X-Folded: one\r\n\ttwo\r\n"), 400},
        {"obs-fold of the first field", "GET " + target + " HTTP/1.1\r\nX-Folded: one\r\n two\r\nHost: a\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "GET " + target + " HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", Get(target, "Host: b\r\n"), 400},
        {"raw backslash", Get(kScript + "\\vars"), 400},
        {"HTTP/2.0 request line", "GET " + target + " HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        {"target too long", Get(kScript + "/" + big), 414},
        {"query too long", Get(target + "?" + std::string(2100, 'q')), 414},
        {"too many header fields", Get(target, manyHeaders), 431},
        {"head too large", Get(target, "X-Big: " + std::string(17000, 'b') + "\r\n"), 431},
    };
    // A new connection per case, because each refusal ends the one it came on.
    for (const auto &c : cases) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(c.request)) << c.what;
        const auto response = client.Read();
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(response->status, c.status) << c.what;
        // After a request it cannot parse, the host does not know where the next one would begin.
        // It must say that it closes and then do so, or leftover bytes could be read as a new
        // request.
        EXPECT_EQ(response->Header("connection"), "close") << c.what;
        EXPECT_TRUE(client.ClosedByPeer()) << c.what;
    }
    const auto count = Ask(Get(kScript + "/count"));
    ASSERT_TRUE(count);
    EXPECT_EQ(count->body, "1") << "none of the malformed requests reached the extension";
}

TEST_F(HostTest, FindsAFoldedLineThatArrivesInPieces) {
    StartHost();
    RawClient client(Port());
    // The first part ends right after a complete line. Only the blank that opens the next part
    // shows that the field goes on, so the check for folding has to work across separate reads.
    ASSERT_TRUE(client.Send("GET " + kScript + "/vars HTTP/1.1\r\nHost: a\r\nX-Folded: one\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(client.Send(" two\r\n\r\n"));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400u);
}

TEST_F(HostTest, ABodyBehindAnUnsupportedCodingIsNotServedAsASecondRequest) {
    StartHost();
    RawClient client(Port());
    // A whole second request stands where the body would be. A host that ignored the coding and
    // took the body for empty would answer it as the next request on the connection.
    ASSERT_TRUE(client.Send("POST " + kScript + "/vars HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n" +
                            Get(kScript + "/smuggled")));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400u);
    EXPECT_TRUE(client.ClosedByPeer()) << "no second response";
    const auto count = Ask(Get(kScript + "/count"));
    ASSERT_TRUE(count);
    // Just the /count call itself: neither the refused request nor the one behind it got through.
    EXPECT_EQ(count->body, "1");
}

TEST_F(HostTest, KeepsTheConnectionForRepliesWithALength) {
    StartHost();
    RawClient client(Port());
    std::string firstPort;
    // The port the extension reports for the client must stay the same over the three requests.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Send(Get(kScript + "/vars")));
        const auto response = client.Read();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->status, 200u);
        EXPECT_NE(response->Header("connection"), "close");
        const auto port = ParseLines(response->body)["REMOTE_PORT"];
        if (i == 0)
            firstPort = port;
        EXPECT_EQ(port, firstPort) << "same connection";
    }
    // Pipelined: two requests in one write, two answers in order.
    ASSERT_TRUE(client.Send(Get(kScript + "/one") + Get(kScript + "/two")));
    const auto one = client.Read();
    const auto two = client.Read();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->body, "test extension: /one\n");
    EXPECT_EQ(two->body, "test extension: /two\n");
    // A reply without a length ends the connection.
    ASSERT_TRUE(client.Send(Get(kScript + "/stream?n=5000")));
    const auto streamed = client.Read();
    ASSERT_TRUE(streamed);
    // With no Content-Length, the end of the connection is what marks the end of the body, so all
    // 5000 bytes must arrive before the host closes.
    EXPECT_EQ(streamed->body.size(), 5000u);
    EXPECT_FALSE(streamed->HasHeader("content-length"));
    EXPECT_EQ(streamed->Header("connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(HostTest, SkipsABodyTheExtensionLeftUnreadToKeepTheConnection) {
    StartHost();
    struct Case {
        std::string target;
        std::size_t size;
        bool kept;
    };
    // "/" is the host's own redirect, answered without the extension, so an unread body has to be
    // skipped as it arrives: 200000 bytes are skipped, 2000000 are too many and the connection
    // ends. With /ignores-body the connection is kept at both sizes.
    const Case cases[] = {
        {kScript + "/ignores-body", 200000, true},
        {"/", 200000, true},
        // The extension is called once the whole body is here, however long.
        {kScript + "/ignores-body", 2000000, true},
        {"/", 2000000, false},
    };
    for (const auto &c : cases) {
        RawClient client(Port());
        const std::string request = Post(c.target, Pattern(c.size));
        // Past the skipping limit the host answers and ends the connection
        // with the body still coming: a client still sending may then meet a
        // reset, so there only the body's start is sent.
        ASSERT_TRUE(client.Send(c.kept ? request : request.substr(0, 100000)));
        const auto response = client.Read();
        ASSERT_TRUE(response) << c.target;
        // Success and redirect both count here; what matters is that the unread body did not turn
        // the answer into an error.
        EXPECT_LT(response->status, 400u);
        if (!c.kept) {
            EXPECT_TRUE(client.ClosedByPeer()) << c.size;
            continue;
        }
        // Had any of the old body been left on the connection, it would be parsed as the start of
        // this request.
        ASSERT_TRUE(client.Send(Get(kScript + "/next")));
        const auto next = client.Read();
        ASSERT_TRUE(next) << c.target;
        EXPECT_EQ(next->body, "test extension: /next\n");
    }
}

TEST_F(HostTest, ClosesAfterTheReplyWhenTheClientAsks) {
    StartHost();
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Get(kScript + "/vars", "Connection: close\r\n")));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());

    RawClient old(Port());
    // No Host field and no Connection field: version 1.0 does not require the first, and without
    // the second the connection ends after the reply. The same head marked HTTP/1.1 is refused
    // with 400.
    ASSERT_TRUE(old.Send("GET " + kScript + "/vars HTTP/1.0\r\n\r\n"));
    const auto http10 = old.Read();
    ASSERT_TRUE(http10);
    EXPECT_EQ(http10->status, 200u);
    EXPECT_EQ(ParseLines(http10->body)["SERVER_PROTOCOL"], "HTTP/1.0");
    EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(HostTest, HeadRepliesCarryNoBody) {
    StartHost();
    // Written on the calling thread, and later from the extension's own.
    for (const std::string target : {"/vars", "/pending?n=100000"}) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(Get(kScript + target, "", "HEAD")));
        // Passing true tells the reader that no body follows. The reply still announces a length,
        // and waiting for that many bytes would hang.
        const auto head = client.Read(true);
        ASSERT_TRUE(head) << target;
        EXPECT_EQ(head->status, 200u) << target;
        EXPECT_NE(head->Header("content-length"), "0") << target;
        // Had the body been sent, it would stand where the next reply must begin.
        ASSERT_TRUE(client.Send(Get(kScript + "/next")));
        const auto next = client.Read();
        ASSERT_TRUE(next) << target;
        EXPECT_EQ(next->status, 200u) << target;
        EXPECT_EQ(next->body, "test extension: /next\n") << target;
    }
}

TEST_F(HostTest, RedirectsForTheExtension) {
    StartHost();
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Get(kScript + "/redirect?to=/elsewhere/page")));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302u);
    EXPECT_EQ(response->Header("location"), "/elsewhere/page");
    // A redirect made by the extension leaves the connection open for the next request.
    ASSERT_TRUE(client.Send(Get(kScript + "/after")));
    const auto next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "test extension: /after\n");
}

TEST_F(HostTest, AnswersWithItsOwn500WhenTheExtensionFailsSilently) {
    StartHost();
    const auto response = Ask(Get(kScript + "/error"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500u);
    // The extension failed without writing a reply, so both the status and this page come from the
    // host.
    EXPECT_NE(response->body.find("Internal Server Error"), std::string::npos);
}

TEST_F(HostTest, RefusesHeaderTextThatWouldSplitTheReply) {
    StartHost();
    const auto response = Ask(Get(kScript + "/bad-header"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    // The extension reports what came of its header call: 0, a refusal. It can still answer
    // normally afterwards, and nothing of the refused text reaches the client.
    EXPECT_EQ(response->body, "accepted 0\n");
    EXPECT_FALSE(response->HasHeader("x-injected"));
}

TEST_F(HostTest, CutsABodyLongerThanItsAnnouncedLengthAndCloses) {
    StartHost();
    struct Case {
        std::string target;
        std::string body;
        std::string event;
    };
    // The excess is met on two paths. /overlong writes too much on the calling thread and is told
    // so at the write. /pending announces 5 bytes but writes 10 from the extension's thread and
    // learns of it when the write completes. In both the client gets just the announced bytes.
    const Case cases[] = {
        {"/overlong", "01234", "overlong write refused"},
        {"/pending?n=10&length=5", "abcde", "pending reply cut after 0 bytes"},
    };
    for (const auto &c : cases) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(Get(kScript + c.target)));
        const auto response = client.Read();
        ASSERT_TRUE(response) << c.target;
        EXPECT_EQ(response->body, c.body);
        EXPECT_TRUE(client.ClosedByPeer()) << c.target;
        // The extension may record the event after the reply has reached the client, so the test
        // waits for it instead of reading the list once.
        EXPECT_NE(WaitForEvent(c.event).find(c.event), std::string::npos) << c.target;
    }
}

TEST_F(HostTest, StreamsALargeReplyWrittenInPieces) {
    StartHost();
    const std::size_t size = 3000000;
    const auto response = Ask(Get(kScript + "/stream?n=" + std::to_string(size)));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->body.size(), size);
    bool intact = true;
    // Stops at the first wrong byte and reports once, rather than making a check for each of three
    // million bytes.
    for (std::size_t i = 0; i < size && intact; ++i)
        intact = response->body[i] == static_cast<char>('a' + i % 26);
    EXPECT_TRUE(intact);
}

TEST_F(HostTest, WritesAReplyLargerThanTheSocketBuffersFromTheExtensionsOwnThread) {
    StartHost();
    // At 20 MB the write cannot finish in one go. It has to continue as the client drains the
    // connection, after the call into the extension has returned.
    const std::size_t size = 20000000;
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Get(kScript + "/pending?n=" + std::to_string(size))));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    // The announced length is what allows the connection to be kept for the second request below.
    EXPECT_EQ(response->Header("content-length"), std::to_string(size));
    ASSERT_EQ(response->body.size(), size);
    EXPECT_TRUE(IsPattern(response->body));
    ASSERT_TRUE(client.Send(Get(kScript + "/pending")));
    const auto next = client.Read();
    ASSERT_TRUE(next) << "the connection is kept";
    EXPECT_EQ(next->body, "answered later\n");
}

TEST_F(HostTest, GivesUpOnAClientThatStopsReadingMidReply) {
    // One server thread: the request after the stalled ones is answered only
    // once the thread has been freed from writing to them. Without a folder
    // for temporary files, a reply is held only in memory, so the writes past
    // its first 1 MiB wait for the client at once.
    ::setenv("TMPDIR", "/dev/null", 1);
    // The host takes its environment at the start, so TMPDIR is set before this and cleared right
    // after. With "threads" the extension is not called on a network thread, so a blocked write
    // holds the one server thread.
    StartHost({"--send-timeout", "0.5", "--server-threads", "1", "--extension-calls", "threads"});
    ::unsetenv("TMPDIR");
    struct Case {
        std::string target;
        std::string event;
    };
    // Each reply is 500 MB, far beyond the 1 MiB held in memory, so the write is still going when
    // the client stops reading.
    const Case cases[] = {
        {"/stream?n=500000000", "write failed after"},       // on the calling thread
        {"/pending?n=500000000", "pending reply cut after"}, // from the extension's thread
    };
    for (const auto &c : cases) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(Get(kScript + c.target)));
        // Shows that the reply is under way. After this the client keeps quiet, and just the send
        // time-out of half a second can end the write.
        EXPECT_GE(client.ReadSome(100000).size(), 100000u) << c.target;
        // The client reads no more but stays connected.
        EXPECT_NE(WaitForEvent(c.event).find(c.event), std::string::npos) << c.target;
    }
    const auto after = Ask(Get(kScript + "/pending"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "answered later\n");
}

TEST_F(HostTest, EndsAPendingRequestWhoseClientHasGone) {
    StartHost();
    {
        // The client is destroyed at the end of this block, which closes the connection well
        // before the extension answers after 300 ms.
        RawClient client(Port());
        ASSERT_TRUE(client.Send(Get(kScript + "/pending?ms=300&n=50000000")));
    }
    // The reply is written into the closed connection from the extension's
    // thread: it fails instead of hanging, and the request still ends.
    EXPECT_NE(WaitForEvent("pending reply cut after").find("pending reply cut after"), std::string::npos);
    // The host still serves a pending request after the failed one.
    const auto response = Ask(Get(kScript + "/pending"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "answered later\n");
}

// "warm-up" hands enough requests off to prove it; the other steps name
// the thread that must have called HttpExtensionProc.
struct PlacementStep {
    std::string target;
    // The name of the thread, "ostrel-call" for a server thread or "ostrel-net" for a network
    // thread. Empty for the two special steps, which check no reply.
    std::string calledOn;
};
// Has no leading slash, so it cannot be mistaken for a request target.
const std::string kWarmUp = "warm-up";
// The host decides after a call has returned, which may be after its reply has reached the client.
const std::string kAwaitServerThreads = "await-server-threads";

// Proves the extension first, then makes as many slow calls in a row as the host puts up with. The
// last of them still runs on the network thread, because the thread is chosen before the call and
// its slowness shows only when it returns. After the switch, the next request must come from a
// server thread.
std::vector<PlacementStep> SlowHandOffs() {
    std::vector<PlacementStep> steps{{kWarmUp, ""}};
    for (int i = 0; i < CallPlacement::kSlowReturnsToStop; ++i)
        steps.push_back({"/pending?hold-ms=" + std::to_string(4 * CallPlacement::kQuickReturn.count()), "ostrel-net"});
    steps.push_back({kAwaitServerThreads, ""});
    steps.push_back({"/pending", "ostrel-call"});
    return steps;
}

TEST_F(HostTest, CallsTheExtensionOnTheNetworkThreadOnceItHandsRequestsOff) {
    using Step = PlacementStep;
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<Step> steps;
    };
    const std::string &warmUp = kWarmUp;
    // In the first case /called-on still runs on the network thread, but by answering there it
    // ends inline calls: the next request is on a server thread, and a second warm-up does not
    // bring them back. In the third case the same answer comes before any proof, so the warm-up
    // has no effect from the start.
    const Case cases[] = {
        {"inline once proven, until the extension answers on the calling thread",
         {},
         {{"/pending", "ostrel-call"},
          {warmUp, ""},
          {"/pending", "ostrel-net"},
          {"/called-on", "ostrel-net"},
          {"/pending", "ostrel-call"},
          {warmUp, ""},
          {"/pending", "ostrel-call"}}},
        {"slow hand-offs in a row end inline calls", {}, SlowHandOffs()},
        {"an extension seen answering on the calling thread is never called inline",
         {},
         {{"/called-on", "ostrel-call"}, {warmUp, ""}, {"/pending", "ostrel-call"}}},
        {"always on the server threads when asked",
         {"--extension-calls", "threads"},
         {{warmUp, ""}, {"/pending", "ostrel-call"}}},
    };
    for (const auto &c : cases) {
        // What the host has learned about the extension lasts as long as its process, so each case
        // needs a new one. On the first turn there may be no host to stop yet.
        if (host_) {
            host_->Signal(SIGTERM);
            EXPECT_EQ(host_->WaitForExit(), 0) << host_->Output();
        }
        StartHost(c.args, true);
        for (const auto &step : c.steps) {
            if (step.target == warmUp) {
                // Sends more than the number of hand-offs that count as proof, so that a few slow
                // ones do not spoil it.
                HandRequestsOff(Port(), kEnoughHandOffs);
                continue;
            }
            if (step.target == kAwaitServerThreads) {
                // Waits for the host's own message. A request sent straight after the last reply
                // could still be called inline and fail the next step by chance.
                ASSERT_TRUE(host_->WaitForOutput("calling it from the server threads from now on")) << c.what;
                continue;
            }
            const auto response = Ask(Get(kScript + step.target));
            ASSERT_TRUE(response) << c.what << ": " << step.target;
            const bool pending = step.target.starts_with("/pending");
            // A pending reply has a fixed body and names the thread in a header; /called-on gives
            // the name as its body.
            EXPECT_EQ(pending ? response->Header("x-called-on") : response->body, step.calledOn)
                << c.what << ": " << step.target;
        }
    }
}

TEST_F(HostTest, EndsPendingRequestsWhenTheExtensionSaysDone) {
    StartHost();
    std::vector<std::unique_ptr<RawClient>> clients;
    // The eight requests are sent before the first reply is read, so that several can be pending
    // at the same time and each must be ended on its own connection.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(Port()));
        ASSERT_TRUE(clients.back()->Send(Get(kScript + "/pending?ms=20")));
    }
    for (auto &client : clients) {
        const auto response = client->Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200u);
        EXPECT_EQ(response->body, "answered later\n");
        // Done means done: the connection takes the next request.
        ASSERT_TRUE(client->Send(Get(kScript + "/pending")));
        const auto again = client->Read();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, "answered later\n");
    }
}

TEST_F(HostTest, AKeptConnectionOutlivesEarlierDeadlinesAndEndsWhenIdleTooLong) {
    // The head limit is much shorter than the idle one. A head timer left running from the first
    // request would close the connection during the 600 ms pause below.
    StartHost({"--head-timeout", "0.3", "--idle-timeout", "1.5"});
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Get(kScript + "/vars")));
    ASSERT_TRUE(client.Read());
    // Longer than the head deadline of the first request, within the idle one.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(client.Send(Get(kScript + "/vars")));
    const auto second = client.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200u);
    EXPECT_TRUE(client.ClosedByPeer()) << "idle for longer than the idle timeout";
}

TEST_F(HostTest, TheIdleTimeOfAKeptConnectionRunsFromTheReplyOfACallThatTookMostOfIt) {
    // The call takes 700 ms and the pause after it 600 ms. Counted from the request that makes
    // 1300 ms, past the limit of one second; counted from the reply it is 600 ms, within it.
    StartHost({"--idle-timeout", "1"});
    // Answered from a worker thread, and on the calling thread.
    for (const char *slow : {"/pending?ms=700", "/sleep?ms=700"}) {
        SCOPED_TRACE(slow);
        RawClient client(Port());
        ASSERT_TRUE(client.Send(Get(kScript + slow)));
        const auto first = client.Read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 200u);
        // Past the idle time since the request came, within it since the reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_TRUE(client.Send(Get(kScript + "/vars")));
        const auto second = client.Read();
        ASSERT_TRUE(second) << "closed before it was idle for the idle timeout";
        EXPECT_EQ(second->status, 200u);
        // Nothing more is sent, so now the idle limit itself has to end the connection.
        EXPECT_TRUE(client.ClosedByPeer()) << "idle for longer than the idle timeout";
    }
}

TEST_F(HostTest, GivesUpOnAHeadThatDoesNotArriveInTime) {
    StartHost({"--head-timeout", "0.5"});
    // The head stops in the middle of a field name, so the host has part of a request and owes it
    // an answer.
    RawClient partial(Port());
    ASSERT_TRUE(partial.Send("GET " + kScript + "/vars HTTP/1.1\r\nHo"));
    // Dripping bytes does not extend the deadline.
    for (int i = 0; i < 3; ++i) {
        // The three drips are over after about 300 ms, before the deadline of 500 ms, so they
        // still find the connection open.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        partial.Send("s");
    }
    const auto response = partial.Read();
    ASSERT_TRUE(response);
    // A client that has begun a request is told why it is cut off; the silent one below gets no
    // reply.
    EXPECT_EQ(response->status, 408u);
    EXPECT_TRUE(partial.ClosedByPeer());

    RawClient silent(Port());
    EXPECT_TRUE(silent.ClosedByPeer()) << "a connection that sends nothing is closed without a reply";
}

TEST_F(HostTest, GivesUpOnABodyThatStopsArrivingBeforeTheExtensionSeesIt) {
    StartHost({"--body-timeout", "0.5"});
    struct Case {
        const char *what;
        std::size_t length;
        std::size_t sent;
    };
    // In the second case 60000 bytes have come, more than the 49152 of the preload. The call could
    // be given a full preload and still must not start, because the rest is missing.
    const Case cases[] = {
        {"stalled within the preload", 100, 10},
        {"stalled after the preload", 100000, 60000},
    };
    for (const auto &c : cases) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(Get(kScript + "/echo", "Content-Length: " + std::to_string(c.length) + "\r\n", "POST") +
                                Pattern(c.sent)));
        const auto response = client.Read();
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(response->status, 408u) << c.what;
        EXPECT_TRUE(client.ClosedByPeer()) << c.what;
    }
    const auto count = Ask(Get(kScript + "/count"));
    ASSERT_TRUE(count);
    EXPECT_EQ(count->body, "1") << "no stalled body reached the extension";
}

TEST_F(HostTest, ABodyItsClientAbandonsNeverReachesTheExtension) {
    StartHost();
    {
        RawClient client(Port());
        // Sends a tenth of what it announces and then leaves. The pause gives the bytes time to
        // arrive before the close, so the host is in the middle of the body when the client goes.
        ASSERT_TRUE(client.Send(Get(kScript + "/echo", "Content-Length: 1000000\r\n", "POST") + Pattern(100000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Gives the host time to notice the close, so that a call made by mistake would show in the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto count = Ask(Get(kScript + "/count"));
    ASSERT_TRUE(count);
    EXPECT_EQ(count->body, "1");
}

TEST_F(HostTest, WriteClientFailsWhenTheClientDisconnectsMidReply) {
    StartHost();
    {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(Get(kScript + "/stream?n=500000000")));
        // Reading some of it first makes sure the reply has begun. At 500 MB the extension is
        // still writing when the block ends and the client closes.
        EXPECT_GE(client.ReadSome(100000).size(), 100000u);
    }
    EXPECT_NE(WaitForEvent("write failed").find("write failed after"), std::string::npos);
}

TEST_F(HostTest, FinishesARequestInFlightOnSigterm) {
    // The stop waits for the request, then closes its kept connection: never
    // for the time-out, which would outlast WaitForExit.
    StartHost({"--shutdown-timeout", "600"});
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Get(kScript + "/sleep?ms=1500")));
    // The reply has begun: the request is inside the extension.
    std::string received = client.ReadUntil("start\n");
    ASSERT_NE(received.find("start\n"), std::string::npos) << received;
    host_->Signal(SIGTERM);
    received += client.ReadToEnd();
    // "start\n" and "done\n" make 6 + 5 = 11 bytes: the length was announced for the whole body
    // before the signal came.
    EXPECT_NE(received.find("Content-Length: 11"), std::string::npos);
    EXPECT_TRUE(received.ends_with("start\ndone\n")) << received;
    EXPECT_EQ(host_->WaitForExit(), 0);
    // Once the host has exited nothing listens on its port, so the connection must fail.
    RawClient after(Port());
    EXPECT_FALSE(after.Connected());
}

TEST_F(HostTest, FinishesAPendingRequestOnSigterm) {
    StartHost({"--shutdown-timeout", "600"});
    RawClient client(Port());
    ASSERT_TRUE(client.Send(Get(kScript + "/pending?ms=800")));
    // A pending reply sends nothing ahead that could be waited for, so time has to do: after 200
    // ms the request is with the extension, with some 600 ms left before its answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host_->Signal(SIGTERM);
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "answered later\n");
    EXPECT_EQ(host_->WaitForExit(), 0);
}

TEST_F(HostTest, EndsRequestsStillInTheExtensionWhenTheShutdownTimeoutRunsOut) {
    // On a server thread, and on a network thread when the extension had
    // handed requests off until then and so is called inline.
    for (const bool inlineCall : {false, true}) {
        // A new host for each turn, since the previous one has been stopped and the hand-offs it
        // had seen went with it.
        StartHost({"--shutdown-timeout", "0.5"});
        if (inlineCall)
            HandRequestsOff(Port(), kEnoughHandOffs);
        RawClient client(Port());
        // The call lasts far longer than both the shutdown time-out of half a second and the 15
        // seconds allowed for the exit below, so an exit in time proves that the host did not wait
        // for the call to return.
        ASSERT_TRUE(client.Send(Get(kScript + "/sleep?ms=20000")));
        std::string received = client.ReadUntil("start\n");
        ASSERT_NE(received.find("start\n"), std::string::npos) << received;
        host_->Signal(SIGTERM);
        // Returns when the host closes the connection, which it has to do while the extension is
        // still inside the call.
        received += client.ReadToEnd();
        EXPECT_EQ(received.find("done\n"), std::string::npos)
            << "the connection was closed before the reply ended; inline " << inlineCall;
        EXPECT_EQ(host_->WaitForExit(std::chrono::seconds(15)), 0) << "inline " << inlineCall;
        // Drops the host that has exited before the next turn starts another.
        host_.reset();
    }
}

TEST_F(HostTest, ToleratesDoneWithSessionAfterTheClientHasGone) {
    StartHost();
    for (int i = 0; i < 5; ++i) {
        // The client lives for one turn of the loop, so its connection is closed long before the
        // answer is due after 200 ms.
        RawClient client(Port());
        ASSERT_TRUE(client.Send(Get(kScript + "/pending?ms=200")));
    }
    // The extension answers into closed connections, then says it is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // A session ended wrongly for a missing client could bring the host down or leave it stuck; a
    // normal pending request shows that it is neither.
    const auto response = Ask(Get(kScript + "/pending"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "answered later\n");
}

TEST_F(HostTest, HoldsNewConnectionsBackWhileEverySlotIsInsideTheExtension) {
    StartHost({"--max-connections", "2"});
    auto first = std::make_unique<RawClient>(Port());
    RawClient second(Port());
    // Asks for the connection to be closed, so its slot becomes free as soon as its reply ends.
    // The second request holds the other slot for five seconds.
    ASSERT_TRUE(first->Send(Get(kScript + "/sleep?ms=700", "Connection: close\r\n")));
    ASSERT_TRUE(second.Send(Get(kScript + "/sleep?ms=5000")));
    // Both replies must have begun before the third client connects; otherwise a slot might not
    // yet be inside the extension.
    ASSERT_NE(first->ReadUntil("start\n").find("start\n"), std::string::npos);
    ASSERT_NE(second.ReadUntil("start\n").find("start\n"), std::string::npos);
    // A read time-out of 300 ms, short enough for the next check to come back while the first
    // request is still in its 700 ms call.
    RawClient third(Port(), std::chrono::milliseconds(300));
    ASSERT_TRUE(third.Send(Get(kScript + "/three")));
    EXPECT_FALSE(third.Read()) << "a request inside the extension made room";
    // The third connection is taken once the first has ended its request.
    std::optional<Response> response;
    // Each read gives up after 300 ms, so this waits 30 seconds at most and stops at the first
    // reply.
    for (int i = 0; i < 100 && !response; ++i)
        response = third.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "test extension: /three\n");
    EXPECT_TRUE(first->ReadToEnd().ends_with("done\n")) << "the first request was served to its end";
}

TEST_F(HostTest, WritesTheAccessLogInCombinedFormat) {
    const std::string folder = MakeTempFolder();
    ASSERT_FALSE(folder.empty());
    const std::string log = folder + "/access.log";
    StartHost({"--access-log", log});
    const auto response = Ask(Get(kScript + "/vars?a=1", "Referer: http://ref.test/\r\nUser-Agent: agent/1.0\r\n"));
    ASSERT_TRUE(response);
    const auto missing = Ask(Get("/nowhere"));
    ASSERT_TRUE(missing);
    std::string text;
    // The log may be written after the reply has been sent, so the file is read again in full
    // until it holds two lines, for 200 turns of 20 ms or about four seconds.
    for (int i = 0; i < 200 && std::count(text.begin(), text.end(), '\n') < 2; ++i) {
        std::ifstream in(log);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The number after the status must equal the size of the body the client received, so the
    // reply's head is not counted. The two quoted fields repeat the Referer and User-Agent that
    // were sent.
    const std::regex first(R"(127\.0\.0\.1 - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] )"
                           R"("GET /scripts/OstrelHelper\.dll/vars\?a=1 HTTP/1\.1" 200 )" +
                           std::to_string(response->body.size()) + R"( "http://ref\.test/" "agent/1\.0"\n)");
    // This request sent neither Referer nor User-Agent, and each is logged as a dash in quotes.
    // The host's own 404 is logged as well as the extension's replies.
    const std::regex second(R"(127\.0\.0\.1 - - \[[^\]]+\] "GET /nowhere HTTP/1\.1" 404 \d+ "-" "-"\n)");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(text, match, first)) << text;
    EXPECT_TRUE(std::regex_search(text, match, second)) << text;
    std::filesystem::remove_all(folder);
}

TEST_F(HostTest, CallsTheExtensionUnderTheServersOwnIdentityByDefault) {
    StartHost();
    const auto response = Ask(Get(kScript + "/identity"));
    ASSERT_TRUE(response);
    // The host is started by this test and runs under the same user, so its identity can be
    // compared with the test's own.
    const std::string own = std::to_string(geteuid());
    EXPECT_EQ(response->body, "real=" + own + " effective=" + own + "\n");
}

TEST_F(HostTest, ImpersonatesTheConfiguredIdentityAroundTheCall) {
    if (geteuid() != 0)
        GTEST_SKIP() << "taking on another identity needs root";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    StartHost({"--identity", "nobody", "--server-threads", "1"});
    // With a single server thread, both requests run on the same thread. The second shows that the
    // identity can be taken on again after the first call. The real user stays 0 and the effective
    // one alone changes, which is what lets the thread go back to root.
    for (int i = 0; i < 2; ++i) {
        const auto response = Ask(Get(kScript + "/identity"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "real=0 effective=" + std::to_string(nobody->pw_uid) + "\n");
    }
    // The server's own threads stay root: it can still be stopped cleanly and
    // its own files are unaffected (checked by the shutdown in TearDown).
}

} // namespace
} // namespace ostrel::host::testing
