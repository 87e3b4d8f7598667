/*
 * Runs a response against a fake server control block and checks what that server was given:
 * status text, header block, body pieces or a redirect. A test fills in the response, sends it and
 * reads the captured reply back from the fake. Setters and sending are separate steps, so several
 * tests turn on their order, above all on what a call still does once the reply has gone out.
 */
#include <web/isapi_request.h>

#include "fake_ecb.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ostrel::web {
namespace {

using testing::FakeEcb;

// The order of the members matters: the request is built from the control block and the response
// from the request, and members are initialised in the order they are declared.
struct Exchange {
    FakeEcb ecb;
    TISAPIRequest request{ecb.Ecb()};
    TISAPIResponse response{request};
};

// Serves a text in pieces of at most `piece` bytes, as a file would.
class TextStream : public IContentStream {
public:
    explicit TextStream(std::string text) : text_(std::move(text)) {}
    // Counts from the current position, so a stream that was partly read or skipped reports the
    // rest and not its full size.
    std::uint64_t Remaining() const override { return text_.size() - at_; }
    // Gives the smaller of what is asked and what is left, and 0 at the end of the text.
    std::size_t Read(char *buffer, std::size_t count) override {
        std::size_t n = std::min(count, text_.size() - at_);
        std::copy_n(text_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }
    // `n` must not exceed Remaining(), because the subtraction there is unsigned.
    void Skip(std::size_t n) { at_ += n; }

private:
    std::string text_;
    std::size_t at_ = 0;
};

TEST(ISAPIResponseTest, StartsAsAnOkHtmlReply) {
    Exchange x;
    EXPECT_EQ(x.response.StatusCode(), 200);
    EXPECT_EQ(x.response.ReasonString(), u"OK");
    EXPECT_EQ(x.response.ContentType(), u"text/html");
    EXPECT_FALSE(x.response.Sent());
    EXPECT_EQ(x.response.ContentLength(), 0u);
}

TEST(ISAPIResponseTest, StatusCodeBringsItsStandardReasonPhrase) {
    const std::pair<int, std::u16string> cases[] = {
        {200, u"OK"},
        {201, u"Created"},
        {302, u"Found"},
        {304, u"Not Modified"},
        {403, u"Forbidden"},
        {404, u"Not Found"},
        {500, u"Internal Server Error"},
        {799, u""},
    };
    // One response goes through all the rows, so a new code has to replace the phrase of the one
    // before. The last row shows that a code without a known phrase empties it and does not keep
    // the text of 500.
    Exchange x;
    for (const auto &[code, phrase] : cases) {
        x.response.SetStatusCode(code);
        EXPECT_EQ(x.response.ReasonString(), phrase) << code;
    }
}

TEST(ISAPIResponseTest, TextContentIsAnsiUnlessTheContentTypeNamesUtf8) {
    Exchange x;
    x.response.SetContent(u"caf\u00E9 \u20AC \u65E5");
    EXPECT_EQ(x.response.Content(), "caf\xE9 \x80 ?"); // Windows-1252; what it lacks becomes "?"
    // One byte for each character: "caf", the accented letter, a space, the euro sign, a space and
    // the "?".
    EXPECT_EQ(x.response.ContentLength(), 8u);

    // The capitals in "Charset=UTF-8" must not matter. The six characters set next become 3 + 2 +
    // 1 + 3 = 9 bytes.
    x.response.SetContentType(u"application/json; Charset=UTF-8");
    x.response.SetContent(u"caf\u00E9 \u65E5");
    EXPECT_EQ(x.response.Content(), "caf\xC3\xA9 \xE6\x97\xA5");
}

TEST(ISAPIResponseTest, SendWritesStatusHeadersAndBody) {
    Exchange x;
    x.response.SetStatusCode(404);
    x.response.SetContent(u"<p>gone</p>");
    x.response.SetCustomHeader(u"Pragma", u"dssession=1.2.3");
    x.response.SetCustomHeader(u"X-Second", u"2");
    x.response.SetCustomHeader(u"pragma", u"dssession=4.5.6"); // same name: replaced in place
    x.response.SendResponse();

    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_EQ(reply.statusText, "404 Not Found");
    EXPECT_EQ(reply.statusCode, 404u);
    EXPECT_EQ(reply.headers, "Content-Type: text/html\r\nContent-Length: 11\r\n"
                             "Pragma: dssession=4.5.6\r\nX-Second: 2\r\n\r\n");
    EXPECT_EQ(reply.body, "<p>gone</p>");
    EXPECT_TRUE(x.response.Sent());
}

TEST(ISAPIResponseTest, LocationAndLastModifiedGoOutWhenSet) {
    Exchange x;
    x.response.SetLocation(u"/app/ext.dll/");
    x.response.SetLastModified(std::chrono::system_clock::from_time_t(784111777));
    // An empty type leaves the Content-Type line out altogether, while the length is still sent,
    // as 0.
    x.response.SetContentType(u"");
    x.response.SendResponse();
    EXPECT_EQ(x.ecb.Captured().headers, "Location: /app/ext.dll/\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                        "Content-Length: 0\r\n\r\n");
}

TEST(ISAPIResponseTest, HeaderTextGoesOutInTheAnsiCodePage) {
    Exchange x;
    // Replaces the phrase but not the code, which stays 200. The snowman has no place in the code
    // page and becomes "?".
    x.response.SetReasonString(u"D\u00E9j\u00E0 vu \u2603");
    x.response.SetCustomHeader(u"X-Name", u"Jos\u00E9");
    x.response.SendResponse();
    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_EQ(reply.statusText, "200 D\xE9j\xE0 vu ?");
    EXPECT_NE(reply.headers.find("X-Name: Jos\xE9\r\n"), std::string::npos);
}

TEST(ISAPIResponseTest, BodyGoesOutInPiecesOf8192Bytes) {
    Exchange x;
    // Two full pieces and a rest of 100 bytes, so the last write must be cut to what is left.
    std::string body(8192 * 2 + 100, 'a');
    x.response.SetContentBytes(body);
    x.response.SendResponse();
    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(reply.writeSizes, (std::vector<std::size_t>{8192, 8192, 100}));
}

TEST(ISAPIResponseTest, ContentStreamIsSentFromItsPositionToItsEnd) {
    Exchange x;
    std::string text(10000, 'b');
    // Makes the skipped bytes differ from the others, so a body sent from position 0 would show in
    // the comparison.
    text.replace(0, 3, "BOM");
    auto stream = std::make_unique<TextStream>(text);
    // Must come before the move below, which hands the stream over to the response.
    stream->Skip(3);
    x.response.SetContentStream(std::move(stream));
    EXPECT_EQ(x.response.ContentLength(), 9997u);
    x.response.SendResponse();
    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_EQ(reply.body, std::string(9997, 'b'));
    EXPECT_NE(reply.headers.find("Content-Length: 9997\r\n"), std::string::npos);
    // 9997 - 8192 = 1805.
    EXPECT_EQ(reply.writeSizes, (std::vector<std::size_t>{8192, 1805}));
}

TEST(ISAPIResponseTest, AnnouncedLengthStandsWithoutABody) {
    Exchange x;
    // Announces a size with no bytes behind it, as the answer to a HEAD request does.
    x.response.SetContentLength(1234);
    x.response.SendResponse();
    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_NE(reply.headers.find("Content-Length: 1234\r\n"), std::string::npos);
    EXPECT_EQ(reply.body, "");
}

TEST(ISAPIResponseTest, AReplyIsSentOnlyOnce) {
    Exchange x;
    x.response.SetContent(u"first");
    x.response.SendResponse();
    // Changing the content after the send raises no error, but neither the second send nor the
    // redirect may reach the server.
    x.response.SetContent(u"second");
    x.response.SendResponse();
    x.response.SendRedirect(u"/elsewhere");
    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_EQ(reply.headerCalls, 1);
    EXPECT_EQ(reply.body, "first");
    EXPECT_EQ(reply.redirect, "");
}

TEST(ISAPIResponseTest, RedirectAsksTheServerAndCountsAsSent) {
    Exchange x;
    x.response.SendRedirect(u"/app/ext.dll/");
    x.response.SendResponse();
    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_EQ(reply.redirect, "/app/ext.dll/");
    // The redirect goes through a server call of its own, so no header block is written, not even
    // by the SendResponse after it.
    EXPECT_EQ(reply.headerCalls, 0);
    EXPECT_EQ(x.ecb.Status(), 302);
    EXPECT_TRUE(x.response.Sent());
}

TEST(ISAPIResponseTest, AFailedWriteEndsTheBody) {
    Exchange x;
    x.response.SetContentBytes(std::string(30000, 'c'));
    // Affects the body alone: the headers still go out once. The 30000 bytes would have taken four
    // pieces, but none is recorded after the first failure, and the response counts as sent
    // because its headers are gone.
    x.ecb.FailWrites(true);
    x.response.SendResponse();
    FakeEcb::Reply reply = x.ecb.Captured();
    EXPECT_EQ(reply.headerCalls, 1);
    EXPECT_TRUE(reply.writeSizes.empty());
    EXPECT_TRUE(x.response.Sent());
}

} // namespace
} // namespace ostrel::web
