/*
 * Checks how a request object reads its fields from an in-memory control block. Method, path,
 * query and the first part of the body come from the block's own members, while host, client
 * address, port and content length are fetched as server variables. Each test fills the fake,
 * builds a request on it and compares the getters. The request refers to the fake instead of
 * copying it, so the fake has to outlive it, and several tests change the fake after the request
 * is built.
 */
#include <web/isapi_request.h>

#include <platform/errors.h>

#include "fake_ecb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace ostrel::web {
namespace {

using testing::FakeEcb;

TEST(ISAPIRequestTest, ReadsFieldsFromTheControlBlockAndServerVariables) {
    FakeEcb ecb;
    ecb.Method("POST").PathInfo("/ReverseString").Query("a=1&b=2").ScriptName("/app/ext.dll").RemoteAddr("10.1.2.3");
    ecb.Header("Host", "example.com:8080").Variable("SERVER_PORT", "8080");
    // The second argument is how many bytes the server hands over at once, here the whole body.
    ecb.Body("hello", 5, "text/plain");
    TISAPIRequest request(ecb.Ecb());

    EXPECT_EQ(request.Method(), "POST");
    EXPECT_EQ(request.MethodType(), TMethodType::Post);
    EXPECT_EQ(request.Query(), "a=1&b=2");
    EXPECT_EQ(request.PathInfo(), "/ReverseString");
    EXPECT_EQ(request.InternalPathInfo(), "/ReverseString");
    EXPECT_EQ(request.ScriptName(), "/app/ext.dll");
    EXPECT_EQ(request.InternalScriptName(), "/app/ext.dll");
    EXPECT_EQ(request.Host(), "example.com");
    EXPECT_EQ(request.ServerPort(), 8080);
    EXPECT_EQ(request.RemoteAddr(), "10.1.2.3");
    EXPECT_EQ(request.ContentType(), "text/plain");
    EXPECT_EQ(request.ContentLength(), 5);
    EXPECT_EQ(request.RawContent(), "hello");
}

TEST(ISAPIRequestTest, MethodTypeIsCaseSensitive) {
    // Method names are matched exactly. Anything else, including a known name in another case or
    // an empty one, falls back to Any.
    const std::pair<const char *, TMethodType> cases[] = {
        {"GET", TMethodType::Get},   {"PUT", TMethodType::Put},       {"POST", TMethodType::Post},
        {"HEAD", TMethodType::Head}, {"DELETE", TMethodType::Delete}, {"PATCH", TMethodType::Patch},
        {"get", TMethodType::Any},   {"Delete", TMethodType::Any},    {"OPTIONS", TMethodType::Any},
        {"", TMethodType::Any},
    };
    for (const auto &[method, expected] : cases) {
        FakeEcb ecb;
        ecb.Method(method);
        EXPECT_EQ(TISAPIRequest(ecb.Ecb()).MethodType(), expected) << method;
    }
}

TEST(ISAPIRequestTest, MissingOrTooLongVariablesReadAsEmpty) {
    FakeEcb ecb;
    ecb.RemoveVariable("REMOTE_ADDR");
    // The limit is 4096 bytes with the final zero. A longer value reads as empty, not as a
    // shortened one.
    ecb.Variable("FITS", std::string(4095, 'a'));     // with its zero: exactly 4096 bytes
    ecb.Variable("TOO_LONG", std::string(4096, 'b')); // needs 4097
    // Around the size that is asked for first.
    for (std::size_t length : {254, 255, 256, 257})
        ecb.Variable("LEN" + std::to_string(length), std::string(length, 'c'));
    TISAPIRequest request(ecb.Ecb());
    for (std::size_t length : {254, 255, 256, 257})
        EXPECT_EQ(request.ServerVariable("LEN" + std::to_string(length)), std::string(length, 'c')) << length;
    EXPECT_EQ(request.RemoteAddr(), "");
    EXPECT_EQ(request.ServerVariable("FITS"), std::string(4095, 'a'));
    EXPECT_EQ(request.ServerVariable("TOO_LONG"), "");
    EXPECT_EQ(request.ServerVariable("NOT_THERE"), "");
}

TEST(ISAPIRequestTest, ValueIsWhatPrecedesTheZero) {
    FakeEcb ecb;
    // The length of 16 keeps the inner zero in the value: eleven characters, the zero, then four
    // more that must not reach the host name.
    ecb.Variable("HTTP_HOST", std::string("example.com\0evil", 16));
    EXPECT_EQ(TISAPIRequest(ecb.Ecb()).Host(), "example.com");
}

// A server that reports success with a size larger than the buffer it was
// given must not make the request read past that buffer.
BOOL LyingGetServerVariable(HCONN, char *, void *buffer, DWORD *size) {
    // On entry size holds the room in the buffer, on return the length of the value.
    std::memset(buffer, 'x', *size); // fills the whole buffer, no zero
    *size = 1u << 20;
    return TRUE;
}

TEST(ISAPIRequestTest, NeverReadsPastTheVariableBuffer) {
    FakeEcb ecb;
    // Replaces the server's callback in the control block, so the request asks this function
    // instead of the fake.
    ecb->GetServerVariable = &LyingGetServerVariable;
    // A size of 1048576 is reported, yet the result ends with the 4096-byte buffer although no
    // zero stops it there.
    EXPECT_EQ(TISAPIRequest(ecb.Ecb()).ServerVariable("ANY"), std::string(4096, 'x'));
}

TEST(ISAPIRequestTest, FieldByNameFallsBackToTheHttpVariable) {
    FakeEcb ecb;
    ecb.Header("Pragma", "dssession=1.2.3");
    // Sets the plain name and the HTTP_ variable to different values, to show which one wins.
    ecb.Variable("Accept", "text/plain").Header("Accept", "application/json");
    TISAPIRequest request(ecb.Ecb());
    EXPECT_EQ(request.GetFieldByName("Pragma"), "dssession=1.2.3");
    EXPECT_EQ(request.GetFieldByName("Accept"), "text/plain"); // the plain name comes first
    EXPECT_EQ(request.GetFieldByName("Authorization"), "");
    ecb.Header("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
    // The case of the asked name does not matter, and the header is found although it was set
    // after the request was built.
    EXPECT_EQ(request.GetFieldByName("if-modified-since"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(ISAPIRequestTest, RemoteAddrHasNoSecondLookup) {
    FakeEcb ecb;
    // A client header called Remote-Addr would show up under this HTTP_ name. Falling back to it,
    // as GetFieldByName does, would let the client choose its own address.
    ecb.RemoveVariable("REMOTE_ADDR").Variable("HTTP_REMOTE_ADDR", "127.0.0.1");
    EXPECT_EQ(TISAPIRequest(ecb.Ecb()).RemoteAddr(), "");
}

TEST(ISAPIRequestTest, FieldsAreReadFromTheServerEachTime) {
    FakeEcb ecb;
    TISAPIRequest request(ecb.Ecb());
    // Set after the request was built and changed once more below: a value kept from the first
    // read would fail the second check.
    ecb.RemoteAddr("10.0.0.1");
    EXPECT_EQ(request.RemoteAddr(), "10.0.0.1");
    ecb.RemoteAddr("10.0.0.2");
    EXPECT_EQ(request.RemoteAddr(), "10.0.0.2");
}

TEST(ISAPIRequestTest, HostIsCutBeforeItsFirstColon) {
    // The colon alone makes the cut, with or without a port after it, so ":80" leaves an empty
    // host.
    const std::pair<const char *, const char *> cases[] = {
        {"example.com:8080", "example.com"},
        {"example.com", "example.com"},
        {"localhost:", "localhost"},
        {":80", ""},
        {"", ""},
    };
    for (const auto &[header, expected] : cases) {
        FakeEcb ecb;
        ecb.Header("Host", header);
        EXPECT_EQ(TISAPIRequest(ecb.Ecb()).Host(), expected) << header;
    }
}

TEST(ISAPIRequestTest, NumericFieldsAreDecimalOrMinusOne) {
    // An empty variable gives -1 instead of an error. A single sign before the digits is accepted.
    const std::pair<const char *, int> cases[] = {{"80", 80}, {"0", 0}, {"+443", 443}, {"-5", -5}, {"", -1}};
    for (const auto &[text, expected] : cases) {
        FakeEcb ecb;
        ecb.Variable("SERVER_PORT", text).Variable("CONTENT_LENGTH", text);
        TISAPIRequest request(ecb.Ecb());
        EXPECT_EQ(request.ServerPort(), expected) << text;
        EXPECT_EQ(request.ContentLength(), expected) << text;
    }
}

TEST(ISAPIRequestTest, NumericFieldsThatAreNotDecimalRaiseConversionErrors) {
    // Blanks are not trimmed, hexadecimal is not read, and a sign needs digits right after it. The
    // last text is a proper number but too large for a 32-bit port.
    for (const char *text : {"abc", "80x", " 80", "8 0", "0x50", "+", "-", "+-1", "99999999999"}) {
        FakeEcb ecb;
        ecb.Variable("SERVER_PORT", text).Variable("CONTENT_LENGTH", text);
        TISAPIRequest request(ecb.Ecb());
        EXPECT_THROW(request.ServerPort(), platform::EConvertError) << text;
        if (std::string_view(text) == "99999999999")
            EXPECT_EQ(request.ContentLength(), 99999999999LL); // a body length may pass 32 bits
        else
            EXPECT_THROW(request.ContentLength(), platform::EConvertError) << text;
    }
    FakeEcb ecb;
    ecb.Variable("SERVER_PORT", "abc");
    try {
        TISAPIRequest(ecb.Ecb()).ServerPort();
        FAIL() << "no error";
    } catch (const platform::EConvertError &e) {
        // The message quotes the text that was refused.
        EXPECT_EQ(e.Message(), u"'abc' is not a valid integer value");
    }
}

TEST(ISAPIRequestTest, RawContentStaysInsideTheServersBuffer) {
    FakeEcb ecb;
    // Four of the ten bytes are handed over at once. RawContent returns just those and does not
    // fetch the other six.
    ecb.Body("0123456789", 4);
    TISAPIRequest request(ecb.Ecb());
    EXPECT_EQ(request.RawContent(), "0123");

    ecb->lpbData = nullptr; // a size without a buffer
    EXPECT_EQ(request.RawContent(), "");
}

TEST(ISAPIRequestTest, ReadClientDeliversTheRestOfTheBody) {
    FakeEcb ecb;
    ecb.Body("0123456789", 4);
    TISAPIRequest request(ecb.Ecb());
    char buffer[16];
    // Reading starts at the fifth byte, since the first four are already in RawContent. A caller
    // who wants the whole body takes RawContent first and then calls ReadClient until it returns
    // 0, as the last call here does.
    std::size_t n = request.ReadClient(buffer, 4);
    EXPECT_EQ(std::string(buffer, n), "4567");
    n = request.ReadClient(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "89");
    EXPECT_EQ(request.ReadClient(buffer, sizeof buffer), 0u);
}

TEST(ISAPIRequestTest, ContentIsUtf8OnlyWhenTheCharsetSaysSo) {
    const std::string utf8 = "\xC3\xA9"; // é in UTF-8
    // The two bytes are one character in UTF-8 and two in the ANSI code page, so the result shows
    // which way was taken. A charset other than UTF-8 is not looked up: the ANSI code page is used
    // for it as well.
    const struct {
        const char *contentType;
        std::u16string expected;
    } cases[] = {
        {"text/plain; charset=utf-8", u"\u00E9"},
        {"application/json; CHARSET=UTF-8", u"\u00E9"},
        {"text/plain", u"\u00C3\u00A9"}, // read in the ANSI code page
        {"text/plain; charset=iso-8859-1", u"\u00C3\u00A9"},
        {"utf-8", u"\u00C3\u00A9"}, // no CHARSET
    };
    for (const auto &c : cases) {
        FakeEcb ecb;
        // The count given is far above the two bytes of the body, so all of it is there at once.
        ecb.Body(utf8, 49152, c.contentType);
        EXPECT_EQ(TISAPIRequest(ecb.Ecb()).Content(), c.expected) << c.contentType;
    }
}

TEST(ISAPIRequestTest, IfModifiedSinceIsAnHttpDateOrNothing) {
    FakeEcb ecb;
    TISAPIRequest request(ecb.Ecb());
    EXPECT_FALSE(request.IfModifiedSince());
    ecb.Header("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(request.IfModifiedSince());
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*request.IfModifiedSince()), 784111777);
    // A date that cannot be read counts as no date. It raises no error, unlike the numeric fields.
    ecb.Header("If-Modified-Since", "yesterday");
    EXPECT_FALSE(request.IfModifiedSince());
}

TEST(ISAPIRequestTest, RawPathInfoIsTheUrlAfterTheScriptPathWithoutTheQuery) {
    FakeEcb ecb;
    ecb.ScriptName("/app/ext.dll").PathInfo("/datasnap/rest/T/M/a b").Query("sid=1");
    // The server's path is already decoded to "a b", while HTTP_URL still has the client's
    // "a%20b". Dropping "/app/ext.dll" in front and "?sid=1" behind leaves the raw path.
    ecb.Variable("HTTP_URL", "/app/ext.dll/datasnap/rest/T/M/a%20b?sid=1");
    TISAPIRequest request(ecb.Ecb());
    EXPECT_EQ(request.RawPathInfo(), "/datasnap/rest/T/M/a%20b");

    // Without the script path in the URL there is nothing to cut after, so the server's decoded
    // path is returned instead.
    ecb.Variable("HTTP_URL", "/elsewhere/x");
    EXPECT_EQ(request.RawPathInfo(), "/datasnap/rest/T/M/a b");
}

TEST(ISAPIRequestTest, RawPathInfoLooksForTheScriptPathBeforeTheQueryOnly) {
    // One request target as the client sent it, with the query and path the server made of it.
    struct Case {
        const char *target;
        const char *query;
        const char *pathInfo;
        const char *rawPathInfo;
    };
    const Case cases[] = {
        // The script path inside the query names nothing, also when the
        // client's path spells it with an escape.
        {"/app/ext%2Edll/datasnap/rest/T/Echo/x?/app/ext.dll/datasnap/rest/DSAdmin/GetServerClasses",
         "/app/ext.dll/datasnap/rest/DSAdmin/GetServerClasses", "/datasnap/rest/T/Echo/x", "/datasnap/rest/T/Echo/x"},
        // An empty query still ends the path.
        {"/app/ext.dll/datasnap/rest/T/Echo/x?", "", "/datasnap/rest/T/Echo/x", "/datasnap/rest/T/Echo/x"},
        {"/app/ext.dll/datasnap/rest/T/Echo/x??a", "?a", "/datasnap/rest/T/Echo/x", "/datasnap/rest/T/Echo/x"},
        // Only in the query: not the client's path, so the server's one.
        {"/other?/app/ext.dll/datasnap", "/app/ext.dll/datasnap", "/p", "/p"},
    };
    // In the first case a search through the whole target would find the script path behind the
    // question mark and return the DSAdmin path. Cut at the first "?", the rest holds only
    // "ext%2Edll", which does not match, so PathInfo is used. In the third case the cut comes at
    // the first of two question marks, and the second belongs to the query.
    for (const Case &c : cases) {
        FakeEcb ecb;
        ecb.ScriptName("/app/ext.dll").PathInfo(c.pathInfo).Query(c.query);
        ecb.Variable("HTTP_URL", c.target);
        TISAPIRequest request(ecb.Ecb());
        EXPECT_EQ(request.RawPathInfo(), c.rawPathInfo) << c.target;
    }
}

TEST(ISAPIRequestTest, NullControlBlockTextsReadAsEmpty) {
    FakeEcb ecb;
    // Building a std::string from a null pointer is undefined, so the getters have to test for
    // null first.
    ecb->lpszMethod = nullptr;
    ecb->lpszPathInfo = nullptr;
    ecb->lpszQueryString = nullptr;
    TISAPIRequest request(ecb.Ecb());
    EXPECT_EQ(request.Method(), "");
    EXPECT_EQ(request.PathInfo(), "");
    EXPECT_EQ(request.Query(), "");
}

} // namespace
} // namespace ostrel::web
