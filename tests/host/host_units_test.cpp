// The server's pieces that need no socket.

#include "config/command_line.h"
#include "config/listen_address.h"
#include "exchange/request_target.h"
#include "exchange/server_variables.h"
#include "http1/reply_text.h"
#include "http1/request_checks.h"
#include "ops/access_log.h"
#include "threads/idle_poll.h"

#include <boost/beast/http/fields.hpp>

#include <gtest/gtest.h>

namespace ostrel::host {
namespace {

namespace http = boost::beast::http;

// Chains the two stages: SplitRequestTarget finds the path and the query, and DecodePath sees the
// path only when the split found no problem. The table does not say which stage reports a problem,
// so a check may move from one to the other without a change here. The query is compared as the
// split left it; DecodePath is given the path alone.
TEST(RequestTarget, SplitsAndDecodes) {
    struct Case {
        std::string target;
        TargetProblem problem;
        // Compared, like the query, only where the expected problem is None; in the refused cases
        // both are left empty and say nothing about the output.
        std::string decoded;
        std::string query;
    };
    // The %u form takes four hex digits of one UTF-16 unit. %U20AC becomes the three bytes E2 82
    // AC, and the pair %uD83D%uDE00 joins as 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four bytes.
    // Either half of a pair alone is a BadEscape, as is an escape cut short. NUL, CR and LF are a
    // BadByte in both escape forms. A raw backslash is refused, yet %5C decodes to one.
    const Case cases[] = {
        {"/a/b?x=1", TargetProblem::None, "/a/b", "x=1"},
        {"/a%20b%2Fc", TargetProblem::None, "/a b/c", ""},
        {"/a?", TargetProblem::None, "/a", ""},
        {"http://host:80/p/q?z", TargetProblem::None, "/p/q", "z"},
        {"HTTPS://host/p", TargetProblem::None, "/p", ""},
        {"ftp://host/p", TargetProblem::BadForm, "", ""},
        {"http://host", TargetProblem::BadForm, "", ""},
        {"*", TargetProblem::BadForm, "", ""},
        {"/a#frag", TargetProblem::BadForm, "", ""},
        {"/a\\b", TargetProblem::Backslash, "", ""},
        {"/a%5Cb", TargetProblem::None, "/a\\b", ""},
        {"/a%", TargetProblem::BadEscape, "", ""},
        {"/a%4", TargetProblem::BadEscape, "", ""},
        {"/a%g0", TargetProblem::BadEscape, "", ""},
        {"/a%00", TargetProblem::BadByte, "", ""},
        {"/a%0D%0A", TargetProblem::BadByte, "", ""},
        {"/a%u002Eb%U20AC", TargetProblem::None, "/a.b\xE2\x82\xAC", ""},
        {"/%uD83D%uDE00", TargetProblem::None, "/\xF0\x9F\x98\x80", ""},
        {"/a%u0000", TargetProblem::BadByte, "", ""},
        {"/a%u000a", TargetProblem::BadByte, "", ""},
        {"/a%u000D%u000A", TargetProblem::BadByte, "", ""},
        {"/a%u00", TargetProblem::BadEscape, "", ""},
        {"/a%uD83Dx", TargetProblem::BadEscape, "", ""},
        {"/a%uDE00", TargetProblem::BadEscape, "", ""},
        {"/a%u", TargetProblem::BadEscape, "", ""},
    };
    for (const auto &c : cases) {
        SplitTarget split;
        std::string decoded;
        TargetProblem problem = SplitRequestTarget(c.target, split);
        // The first problem found is the one reported; after a failed split there is no path worth
        // decoding.
        if (problem == TargetProblem::None)
            problem = DecodePath(split.path, decoded);
        EXPECT_EQ(problem, c.problem) << c.target;
        if (c.problem == TargetProblem::None) {
            EXPECT_EQ(decoded, c.decoded) << c.target;
            EXPECT_EQ(split.query, c.query) << c.target;
        }
    }
}

// The script name matches as a prefix whatever its case, but it has to stop at the end of the path
// or at a slash: one more letter, as in .dllx, is NotFound. What follows the match becomes the
// path info.
TEST(RequestTarget, RoutesByScriptNameWithoutRegardToCase) {
    const std::string script = "/scripts/OstrelHelper.dll";
    struct Case {
        std::string path;
        RouteKind kind;
        // The spelling from the request, not the configured one: /SCRIPTS/ostrelhelper.dll comes
        // back as it was sent.
        std::string scriptName;
        std::string pathInfo;
    };
    // The root path alone redirects. Neither "//" nor the empty path counts as the root, so both
    // end as NotFound.
    const Case cases[] = {
        {"/", RouteKind::RootRedirect, "", ""},
        {"/scripts/OstrelHelper.dll", RouteKind::Extension, "/scripts/OstrelHelper.dll", ""},
        {"/SCRIPTS/ostrelhelper.dll/", RouteKind::Extension, "/SCRIPTS/ostrelhelper.dll", "/"},
        {"/scripts/OstrelHelper.dll/datasnap/rest", RouteKind::Extension, "/scripts/OstrelHelper.dll",
         "/datasnap/rest"},
        {"/scripts/OstrelHelper.dllx", RouteKind::NotFound, "", ""},
        {"/scripts/OstrelHelper.dl", RouteKind::NotFound, "", ""},
        {"//", RouteKind::NotFound, "", ""},
        {"", RouteKind::NotFound, "", ""},
    };
    for (const auto &c : cases) {
        const Route route = RouteRequest(c.path, script);
        EXPECT_EQ(route.kind, c.kind) << c.path;
        EXPECT_EQ(route.scriptName, c.scriptName) << c.path;
        EXPECT_EQ(route.pathInfo, c.pathInfo) << c.path;
    }
}

// The result is 0 for codings that can be accepted, otherwise the HTTP status to refuse with. 400
// marks a list whose framing is wrong, such as gzip with no chunked after it or chunked given
// twice. 501 marks a coding that is not supported, as in "gzip, chunked", which is framed properly
// but asks for gzip.
TEST(RequestChecks, TransferCodings) {
    struct Case {
        // One entry for each Transfer-Encoding field. Two fields have to give the same answer as
        // one field with a comma: {"gzip", "chunked"} and {"gzip, chunked"} are both 501.
        std::vector<std::string> values;
        unsigned status;
    };
    const Case cases[] = {
        {{"chunked"}, 0},
        {{"Chunked"}, 0},
        {{"gzip"}, 400},
        {{"chunked, gzip"}, 400},
        {{"chunked", "chunked"}, 400},
        {{"chunked, chunked"}, 400},
        {{""}, 400},
        {{"xchunked"}, 501},
        {{"identity"}, 501},
        {{"gzip, chunked"}, 501},
        {{"gzip", "chunked"}, 501},
        {{"chunked;q=1"}, 0},
    };
    for (const auto &c : cases) {
        // insert keeps fields that share a name side by side, where set would replace the earlier
        // one and the cases with two values would test only their last.
        http::fields fields;
        for (const auto &value : c.values)
            fields.insert(http::field::transfer_encoding, value);
        EXPECT_EQ(CheckTransferCodings(fields), c.status) << ::testing::PrintToString(c.values);
    }
}

// Starts from a head that passes and breaks one rule at a time, so a changed status points at the
// rule that moved. The version is written as major times ten plus minor: 11 is HTTP/1.1, 10 is
// HTTP/1.0 and 20 is refused with 505.
TEST(RequestChecks, HeadRules) {
    // Small limits keep the cases short: 20 bytes of target, 5 bytes of query and 3 header fields.
    const HeadLimits limits{20, 5, 3};
    // Builds the fields with insert so that a repeated name stays repeated, which the case with
    // two Host fields depends on.
    auto fields = [](std::initializer_list<std::pair<http::field, const char *>> list) {
        http::fields f;
        for (const auto &[name, value] : list)
            f.insert(name, value);
        return f;
    };
    EXPECT_EQ(CheckRequestHead(11, "/a", "", fields({{http::field::host, "a"}}), limits), 0u);
    // HTTP/1.0 may leave Host out; the same head as HTTP/1.1 is a 400 in the next check.
    EXPECT_EQ(CheckRequestHead(10, "/a", "", fields({}), limits), 0u);
    EXPECT_EQ(CheckRequestHead(11, "/a", "", fields({}), limits), 400u);
    EXPECT_EQ(CheckRequestHead(11, "/a", "", fields({{http::field::host, "a"}, {http::field::host, "a"}}), limits),
              400u);
    EXPECT_EQ(CheckRequestHead(20, "/a", "", fields({{http::field::host, "a"}}), limits), 505u);
    EXPECT_EQ(CheckRequestHead(11, "/aaaaaaaaaaaaaaaaaaaaaaaaa", "", fields({{http::field::host, "a"}}), limits), 414u);
    // The whole target is 9 bytes and fits in 20, so it is the query, 6 bytes against 5, that
    // brings the 414.
    EXPECT_EQ(CheckRequestHead(11, "/a?123456", "123456", fields({{http::field::host, "a"}}), limits), 414u);
    // Four fields against a limit of three. The limit counts fields, not bytes: this head is tiny
    // and still too large.
    EXPECT_EQ(CheckRequestHead(11, "/a", "",
                               fields({{http::field::host, "a"},
                                       {http::field::accept, "x"},
                                       {http::field::pragma, "y"},
                                       {http::field::referer, "z"}}),
                               limits),
              431u);
    // Transfer-Encoding has no place in an HTTP/1.0 request, so even a plain chunked is refused
    // there.
    EXPECT_EQ(CheckRequestHead(10, "/a", "", fields({{http::field::transfer_encoding, "chunked"}}), limits), 400u);
    // A length and chunked together give two answers to where the body ends, and a peer that picks
    // the other one would read the next request from a different byte.
    EXPECT_EQ(CheckRequestHead(11, "/a", "",
                               fields({{http::field::host, "a"},
                                       {http::field::content_length, "3"},
                                       {http::field::transfer_encoding, "chunked"}}),
                               limits),
              400u);
    // The status of CheckTransferCodings comes through the head check: gzip with no chunked after
    // it is 400 here as in its own test.
    EXPECT_EQ(CheckRequestHead(11, "/a", "",
                               fields({{http::field::host, "a"}, {http::field::transfer_encoding, "gzip"}}), limits),
              400u);
}

// A fold is a line in the head that begins with a space or a tab and so continues the line before
// it. A space inside a value, as in "X: b c", is none. The check works on the raw bytes, where the
// line breaks can still be seen.
TEST(RequestChecks, FindsObsFoldedLines) {
    EXPECT_FALSE(HasObsFold("GET / HTTP/1.1\r\nHost: a\r\nX: b c\r\n\r\n"));
    EXPECT_TRUE(HasObsFold("GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n"));
    EXPECT_TRUE(HasObsFold("GET / HTTP/1.1\r\nX: b\r\n\tc\r\nHost: a\r\n\r\n"));
    // Bytes after the head belong to the body.
    EXPECT_FALSE(HasObsFold("GET / HTTP/1.1\r\nHost: a\r\n\r\n body"));
}

// The same out and info serve several calls in a row, so the composer has to replace what they
// held. The exact comparison of the 404 reply would fail if text were appended to the reply before
// it.
TEST(ReplyHead, ComposesTheExtensionsHeadWithDateAndServer) {
    std::string out;
    ReplyHeadInfo info;
    // A block that already ends in a blank line gets no second one; the host's Date and Server go
    // in between the status line and the extension's fields.
    ASSERT_TRUE(ComposeExtensionHead("200 OK", "Content-Type: text/html\r\nContent-Length: 5\r\n\r\n", {}, out, info));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\nDate: "));
    EXPECT_NE(out.find("\r\nServer: ostrel-host/1.0\r\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(info.status, 200u);
    EXPECT_EQ(info.contentLength, 5u);
    EXPECT_TRUE(info.keepAlive);

    // No length: the connection ends the body.
    ASSERT_TRUE(ComposeExtensionHead(nullptr, "Content-Type: text/plain\r\n", {}, out, info));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(out.ends_with("Content-Type: text/plain\r\nConnection: close\r\n\r\n"));
    EXPECT_FALSE(info.keepAlive);

    // The extension's own Date and Server stand; a last line without CRLF is completed.
    ASSERT_TRUE(ComposeExtensionHead("404 Not Found", "Date: x\r\nServer: y\r\nContent-Length: 0", {}, out, info));
    EXPECT_EQ(out, "HTTP/1.1 404 Not Found\r\nDate: x\r\nServer: y\r\nContent-Length: 0\r\n\r\n");

    // HTTP/1.0 closes by default, so a connection that stays open has to be announced. An HTTP/1.1
    // reply with a length, such as the first one above, carries no Connection field.
    ReplyFraming http10;
    http10.http10 = true;
    ASSERT_TRUE(ComposeExtensionHead("200 OK", "Content-Length: 0\r\n\r\n", http10, out, info));
    EXPECT_TRUE(out.ends_with("Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"));

    // A reply to HEAD has no body, so a missing length does not force the connection to close. 304
    // is bodiless by its status alone, whatever the method was.
    ReplyFraming head;
    head.headRequest = true;
    ASSERT_TRUE(ComposeExtensionHead("200 OK", "", head, out, info));
    EXPECT_TRUE(info.bodiless);
    EXPECT_TRUE(info.keepAlive);
    ASSERT_TRUE(ComposeExtensionHead("304 Not Modified", "", {}, out, info));
    EXPECT_TRUE(info.bodiless);
}

// Status and block come from the extension as free text, and each case would let that text change
// the framing of the reply or leave it unclear. The composer refuses the whole head rather than
// repair it.
TEST(ReplyHead, RefusesTextThatWouldSplitTheReply) {
    struct Case {
        const char *status;
        const char *block;
    };
    // The first seven break the status: line breaks in it, no code of exactly three digits
    // followed by its reason, or an interim code, which would leave the client waiting for another
    // reply. The rest break the block: a bare CR or LF, bytes after the blank line, a folded line,
    // a line that is no field, a space in a name, and lengths that conflict, are no number or
    // stand beside chunked.
    const Case cases[] = {
        {"200 OK\r\nX: y", ""},
        {"200 OK\n", ""},
        {"OK", ""},
        {"20", ""},
        {"2000 OK", ""},
        {"100 Continue", ""},
        {"200 OK", "X: a\nY: b\r\n\r\n"},
        {"200 OK", "X: a\rY: b\r\n\r\n"},
        {"200 OK", "X: a\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
        {"200 OK", "X: a\r\n\r\n\r\n"},
        {"200 OK", "X: a\r\n folded\r\n\r\n"},
        {"200 OK", "not a header\r\n\r\n"},
        {"200 OK", "Bad Name: x\r\n\r\n"},
        {"200 OK", "Content-Length: 1\r\nContent-Length: 2\r\n\r\n"},
        {"200 OK", "Content-Length: five\r\n\r\n"},
        {"200 OK", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto &c : cases) {
        // A refusal must leave the caller's buffer as it was, so that a caller can still compose
        // another reply into it. The marker text would show a partly written head.
        std::string out = "untouched";
        ReplyHeadInfo info;
        EXPECT_FALSE(ComposeExtensionHead(c.status, c.block, {}, out, info)) << c.status << " | " << c.block;
        EXPECT_EQ(out, "untouched");
    }
}

// CR and LF in the status refuse the reply, as the test before this one shows; the other control
// characters do no harm to the framing and are replaced one for one. The six bytes between b and
// z, 0B 0C 7F 85 9F 01, become six spaces. A0 and E9 lie above the control range 80 to 9F and pass
// unchanged.
TEST(ReplyHead, ControlCharactersInTheReasonBecomeSpaces) {
    std::string out;
    ReplyHeadInfo info;
    ASSERT_TRUE(
        ComposeExtensionHead("404 a\tb\x0b\x0c\x7f\x85\x9f\x01z \xa0\xe9", "Content-Length: 0\r\n", {}, out, info));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 404 a b      z \xa0\xe9\r\nDate: ")) << out;
    EXPECT_EQ(info.status, 404u);
}

// ComposeHostReply writes head and body into out and returns the size of the body, which has to
// agree with both the Content-Length and the bytes that follow the head.
TEST(ReplyHead, HostRepliesAnnounceTheirLength) {
    std::string out;
    ReplyFraming framing;
    // The quote in the target tests two contexts at once: the Location field carries it as it is,
    // while the href in the page has to escape it as &quot; or the attribute would end early.
    const std::size_t body = ComposeHostReply(302, framing, true, "/a\"b", out);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 302 Found\r\n"));
    EXPECT_NE(out.find("\r\nLocation: /a\"b\r\n"), std::string::npos);
    EXPECT_NE(out.find("Content-Length: " + std::to_string(body) + "\r\n"), std::string::npos);
    EXPECT_NE(out.find("href=\"/a&quot;b\""), std::string::npos);
    // The connection stays open under HTTP/1.1, which needs no Connection field.
    EXPECT_EQ(out.find("Connection:"), std::string::npos);
    EXPECT_EQ(out.find("nosniff"), std::string::npos);
    const auto end = out.find("\r\n\r\n");
    // The 4 is the length of the blank line's CRLF CRLF, so what remains is the body alone.
    EXPECT_EQ(out.size() - end - 4, body);

    // For HEAD the page is left out and the returned size is 0. Passing false for keepAlive brings
    // the Connection: close that ends the head.
    framing.headRequest = true;
    EXPECT_EQ(ComposeHostReply(404, framing, false, "", out), 0u);
    EXPECT_TRUE(out.ends_with("Connection: close\r\n\r\n"));
    // Error pages are never sniffed or run.
    EXPECT_NE(out.find("\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n"),
              std::string::npos);
}

// The return value tells whether the name is known, the string what it holds. An HTTP_ name that
// matches no field is answered with false, like a name that does not exist.
TEST(ServerVariables, AnswersByNameAndHeaders) {
    http::fields fields;
    // SERVER_NAME has to come from this field without its port. The brackets show it: localAddr
    // below has none. Cutting at the first colon would break the IPv6 address.
    fields.insert(http::field::host, "[::1]:8080");
    fields.insert("X-Thing", "a");
    fields.insert("x-thing", "b");
    RequestFacts facts;
    facts.fields = &fields;
    facts.method = "PUT";
    facts.localAddr = "::1";
    std::string value;
    // The underscore stands for the dash of the field name, and both spellings of X-Thing are one
    // field. Its values are joined with a comma, in the order they arrived.
    EXPECT_TRUE(LookUpServerVariable(facts, "HTTP_X_THING", value));
    EXPECT_EQ(value, "a, b");
    EXPECT_TRUE(LookUpServerVariable(facts, "server_name", value));
    EXPECT_EQ(value, "[::1]");
    EXPECT_TRUE(LookUpServerVariable(facts, "REQUEST_METHOD", value));
    EXPECT_EQ(value, "PUT");
    EXPECT_FALSE(LookUpServerVariable(facts, "HTTP_ABSENT", value));
    EXPECT_FALSE(LookUpServerVariable(facts, "NOT_A_VARIABLE", value));
    EXPECT_TRUE(LookUpServerVariable(facts, "ALL_HTTP", value));
    // ALL_HTTP does not join: it gives one line per field, so X-Thing appears twice where
    // HTTP_X_THING gave "a, b".
    EXPECT_EQ(value, "HTTP_HOST:[::1]:8080\nHTTP_X_THING:a\nHTTP_X_THING:b\n");
}

// The TLS variables are known on both kinds of connection. On a plain one the lookup still returns
// true, with "off", "0" or an empty text, so an extension can tell "no TLS" from "no such
// variable".
TEST(ServerVariables, TellOfTlsOnlyOnATlsConnection) {
    const TlsFacts tls{256, 2048, "C=XX, O=Test CA, CN=Test Root", "O=Test, CN=localhost"};
    RequestFacts plain;
    RequestFacts secure;
    // The request only points at the TLS facts, so they have to outlive it; plain keeps its
    // default, which marks a connection without TLS.
    secure.tls = &tls;
    struct Case {
        const char *name;
        const char *plain;
        const char *secure;
    };
    const Case cases[] = {
        {"HTTPS", "off", "on"},
        {"SERVER_PORT_SECURE", "0", "1"},
        {"https_keysize", "", "256"},
        {"HTTPS_SECRETKEYSIZE", "", "2048"},
        {"HTTPS_SERVER_ISSUER", "", "C=XX, O=Test CA, CN=Test Root"},
        {"HTTPS_SERVER_SUBJECT", "", "O=Test, CN=localhost"},
        {"CERT_SUBJECT", "", ""},
        {"CERT_ISSUER", "", ""},
        {"CERT_FLAGS", "", ""},
        {"CERT_COOKIE", "", ""},
        {"CERT_SERIALNUMBER", "", ""},
    };
    std::string value;
    for (const Case &c : cases) {
        EXPECT_TRUE(LookUpServerVariable(plain, c.name, value)) << c.name;
        EXPECT_EQ(value, c.plain) << c.name;
        EXPECT_TRUE(LookUpServerVariable(secure, c.name, value)) << c.name;
        EXPECT_EQ(value, c.secure) << c.name;
    }
    // The prefix alone is not enough: an unknown HTTPS_ name is refused even on a secure
    // connection.
    EXPECT_FALSE(LookUpServerVariable(secure, "HTTPS_NO_SUCH", value));
}

// Brackets are notation, not part of the host: parsing takes them off and FormatAuthority puts
// them back around an address with colons. Port 0 is a valid value.
TEST(ListenAddress, ParsesIpv4AndBracketedIpv6) {
    const auto v4 = ParseListenAddress("127.0.0.1:8080");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->host, "127.0.0.1");
    EXPECT_EQ(v4->port, 8080);
    const auto v6 = ParseListenAddress("[::1]:0");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 0);
    // Without brackets "::1:80" could be read in more than one way, so it is refused. 65536 is one
    // past the largest 16-bit port, and "8o" ends in a letter, so a parser that stops at the first
    // non-digit would wrongly take it as 8.
    for (const char *bad : {"127.0.0.1", ":80", "::1:80", "[::1]80", "a:65536", "a:-1", "a:8o"})
        EXPECT_FALSE(ParseListenAddress(bad)) << bad;
    EXPECT_EQ(FormatAuthority("::1", 5), "[::1]:5");
    EXPECT_EQ(FormatAuthority("10.0.0.1", 5), "10.0.0.1:5");
}

// ParseCommandLine returns one of three: Settings, ShowHelp or CommandLineError. std::get throws
// when another one is held, so an unexpected error fails the test at that line.
TEST(Settings, DefaultsAndOptions) {
    const char *none[] = {"ostrel-host"};
    const auto defaults = std::get<Settings>(ParseCommandLine(1, none));
    ASSERT_EQ(defaults.listeners.size(), 1u);
    EXPECT_EQ(defaults.listeners[0].address.host, "127.0.0.1");
    EXPECT_EQ(defaults.listeners[0].address.port, 8080);
    EXPECT_FALSE(defaults.listeners[0].tls);
    EXPECT_EQ(defaults.scriptName, "/scripts/OstrelHelper.dll");
    EXPECT_EQ(defaults.maxBodyBytes, 30000000u);
    EXPECT_EQ(defaults.preloadBytes, 49152u);
    EXPECT_EQ(defaults.maxUrlBytes, 4096u);
    EXPECT_EQ(defaults.maxQueryBytes, 2048u);
    EXPECT_EQ(defaults.maxHeaderFields, 100u);
    EXPECT_EQ(defaults.callMode, CallMode::Auto);
    EXPECT_EQ(defaults.ioPoll, std::chrono::microseconds(25));
    EXPECT_TRUE(defaults.durableUploads);

    // Covers both ways to give a value, as the next argument and after an equals sign. The count
    // passed to the parser has to match this array: 14 entries with the program's name.
    const char *some[] = {"ostrel-host",       "--listen", "[::1]:0",      "--head-timeout=0.25",
                          "--max-body",        "10",       "--access-log", "-",
                          "--extension-calls", "threads",  "--io-poll",    "0",
                          "--durable-uploads", "off"};
    const auto parsed = std::get<Settings>(ParseCommandLine(14, some));
    // A listener on the command line replaces the default one; if it were added to it, there would
    // be two.
    ASSERT_EQ(parsed.listeners.size(), 1u);
    EXPECT_EQ(parsed.listeners[0].address.host, "::1");
    // The option is in seconds and takes fractions: 0.25 becomes 250 ms.
    EXPECT_EQ(parsed.headTimeout, std::chrono::milliseconds(250));
    EXPECT_EQ(parsed.maxBodyBytes, 10u);
    EXPECT_EQ(parsed.accessLog, "-");
    EXPECT_EQ(parsed.callMode, CallMode::Threads);
    EXPECT_EQ(parsed.ioPoll, std::chrono::microseconds(0));
    EXPECT_FALSE(parsed.durableUploads);

    const char *help[] = {"ostrel-host", "--help"};
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(ParseCommandLine(2, help)));
    // TLS options stand or fall together: a TLS listener needs both certificate and key, and the
    // two files without a TLS listener are an error as well. 1001 is past what --io-poll takes,
    // while 0 is accepted above and turns polling off.
    const std::vector<std::vector<const char *>> bad = {
        {"ostrel-host", "--listen"},
        {"ostrel-host", "--listen", "nowhere"},
        {"ostrel-host", "--head-timeout", "0"},
        {"ostrel-host", "--max-body", "-1"},
        {"ostrel-host", "--script-name", "noslash"},
        {"ostrel-host", "--script-name", "/trailing/"},
        {"ostrel-host", "--bogus"},
        {"ostrel-host", "--extension-calls", "inline"},
        {"ostrel-host", "--io-poll", "1001"},
        {"ostrel-host", "--io-poll", "-5"},
        {"ostrel-host", "--durable-uploads", "no"},
        {"ostrel-host", "--tls-listen", "127.0.0.1:0"},
        {"ostrel-host", "--tls-listen", "127.0.0.1:0", "--tls-cert", "c.pem"},
        {"ostrel-host", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
    };
    for (const auto &args : bad)
        EXPECT_TRUE(
            std::holds_alternative<CommandLineError>(ParseCommandLine(static_cast<int>(args.size()), args.data())))
            << args[1];
}

// Plain and TLS listeners share one list, and the plain one stands between two TLS ones to show
// that they are not grouped by kind. The certificate and the key come after the listeners that
// need them, so whether they are missing can be judged only once all arguments are read.
TEST(Settings, ListenersInTheOrderGiven) {
    const char *args[] = {"ostrel-host", "--tls-listen", "127.0.0.1:0", "--listen",  "[::1]:81", "--tls-listen",
                          "[::1]:0",     "--tls-cert",   "c.pem",       "--tls-key", "k.pem"};
    const auto parsed = std::get<Settings>(ParseCommandLine(11, args));
    struct Expected {
        std::string host;
        std::uint16_t port;
        bool tls;
    };
    const Expected expected[] = {{"127.0.0.1", 0, true}, {"::1", 81, false}, {"::1", 0, true}};
    // Has to stop the test on a mismatch, because the loop below indexes the parsed list by the
    // expected size.
    ASSERT_EQ(parsed.listeners.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(parsed.listeners[i].address.host, expected[i].host) << i;
        EXPECT_EQ(parsed.listeners[i].address.port, expected[i].port) << i;
        EXPECT_EQ(parsed.listeners[i].tls, expected[i].tls) << i;
    }
    EXPECT_EQ(parsed.tlsCert, "c.pem");
    EXPECT_EQ(parsed.tlsKey, "k.pem");
}

// IdlePoll is told how long each idle spell lasted and answers how long to poll in the next one:
// the full poll time or zero. The test feeds it made-up durations, so no real waiting takes place.
TEST(IdlePoll, PollsOnlyWhileEnoughIdleSpellsEndWithinThePollTime) {
    using std::chrono::microseconds;
    const microseconds pollFor(25);
    // The long spell is 26 microseconds against a poll time of 25, the shortest whole microsecond
    // that must count as long.
    const microseconds shortSpell(3), longSpell = pollFor + microseconds(1);
    IdlePoll idle(pollFor);
    EXPECT_EQ(idle.PollFor(), microseconds(0)) << "a new thread sleeps until a spell proves short";
    idle.Idled(pollFor);
    EXPECT_EQ(idle.PollFor(), pollFor) << "a spell of exactly the poll time is short";

    // One short spell in four keeps it polling...
    for (int i = 0; i < 8 * IdlePoll::kMostCredit; ++i) {
        idle.Idled(i % 4 == 0 ? shortSpell : longSpell);
        ASSERT_EQ(idle.PollFor(), pollFor) << i;
    }
    // ...one in five does not.
    int spells = 0;
    // Four long spells come before each short one. The limit inside the loop makes a poller that
    // never stops fail the test instead of hanging it.
    while (idle.PollFor() == pollFor) {
        ASSERT_LE(++spells, 8 * IdlePoll::kMostCredit);
        idle.Idled(spells % 5 == 0 ? shortSpell : longSpell);
    }
    // Long spells alone never start it; a short one does.
    for (int i = 0; i < IdlePoll::kMostCredit; ++i)
        idle.Idled(std::chrono::milliseconds(5));
    EXPECT_EQ(idle.PollFor(), microseconds(0));
    idle.Idled(shortSpell);
    EXPECT_EQ(idle.PollFor(), pollFor);

    // With a poll time of zero, a spell of zero length is within it and so counts as short, yet
    // the answer has to stay zero.
    IdlePoll never(microseconds(0));
    for (int i = 0; i < IdlePoll::kMostCredit; ++i)
        never.Idled(microseconds(0));
    EXPECT_EQ(never.PollFor(), microseconds(0));
}

// Quotes and control bytes in text from the client are written as \x and two hex digits, so a
// request cannot end a quoted part early or start a new line in the log.
TEST(AccessLogFormat, CombinedLineWithEscapes) {
    AccessLogEntry entry;
    entry.remoteAddr = "10.1.2.3";
    entry.when = 0;
    entry.method = "GET";
    entry.target = "/a\"b";
    entry.version = 10;
    entry.status = 200;
    entry.bodyBytes = 12;
    entry.userAgent = "ua\x01";
    std::string line;
    AccessLog::Format(entry, line);
    // The line is cut at the brackets so that the time between them is not compared. The version
    // 10 prints as HTTP/1.0, and the referer that was not set prints as a dash.
    const auto open = line.find('[');
    const auto close = line.find(']');
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(line.substr(0, open), "10.1.2.3 - - ");
    EXPECT_EQ(line.substr(close), "] \"GET /a\\x22b HTTP/1.0\" 200 12 \"-\" \"ua\\x01\"");

    // An entry for a request that was never read: the missing request line prints as one quoted
    // dash, and the size as a bare one.
    AccessLogEntry unread;
    unread.status = 408;
    AccessLog::Format(unread, line);
    EXPECT_TRUE(line.ends_with("] \"-\" 408 - \"-\" \"-\"")) << line;
}

} // namespace
} // namespace ostrel::host
