#pragma once
// The request and reply objects of the web layer, built over one control block.
// Request fields are read from the server each time they are asked for; text
// fields are bytes exactly as the server delivers them.

#include <isapi.h>
#include <platform/http_date.h>

#include "web/content_stream.h"
#include "web/method_type.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::web {

class TISAPIRequest {
public:
    explicit TISAPIRequest(EXTENSION_CONTROL_BLOCK &ecb);
    EXTENSION_CONTROL_BLOCK &ECB() const noexcept { return *ecb_; }

    std::string Method() const;
    TMethodType MethodType() const;
    std::string Query() const;
    std::string PathInfo() const;
    std::string InternalPathInfo() const { return PathInfo(); }
    // InternalPathInfo as text, converted once: every action and dispatcher
    // of a request matches against it.
    const std::u16string &InternalPathInfoText() const;
    // The path after the script path as the client sent it, without the query.
    std::string RawPathInfo() const;
    std::string ScriptName() const;
    std::string InternalScriptName() const { return ScriptName(); }
    // HTTP_HOST up to its first ':'.
    std::string Host() const;
    // -1 when empty; EConvertError when not a decimal number.
    int ServerPort() const;
    std::string RemoteAddr() const;
    // Nothing when the header is absent or not an HTTP date.
    std::optional<platform::SystemTime> IfModifiedSince() const;
    std::string ContentType() const;
    // -1 when empty; EConvertError when not a decimal number.
    std::int64_t ContentLength() const;
    // The body bytes the server has already read (cbAvailable at lpbData).
    std::string_view RawContent() const noexcept;
    // RawContent as text: UTF-8 when the content type names that charset, else ANSI.
    std::u16string Content() const;

    // One server variable read into a 4096-byte buffer: empty when the server
    // has none or it does not fit.
    std::string ServerVariable(std::string_view name) const;
    // A header by name: the variable of that name, else "HTTP_" + the name in
    // upper case with "-" as "_".
    std::string GetFieldByName(std::string_view name) const;
    // The rest of the body: up to `count` bytes; 0 at the end or on failure.
    std::size_t ReadClient(void *buffer, std::size_t count);
    // The whole body where the server lends it in one piece of its memory
    // (HSE_REQ_OSTREL_LEND_BODY), until the request ends; it then counts as
    // read. Nothing from other servers, and none after a ReadClient.
    std::optional<std::span<unsigned char>> LendBody();
    // Whether the body is only what arrived of it: its client ended before
    // the length it announced (HSE_REQ_OSTREL_BODY_CUT_SHORT). Never from
    // other servers.
    bool BodyCutShort() const;
    // Tells the server what became of an upload this request carried, with
    // the reason (UTF-8) when nothing was stored (HSE_REQ_OSTREL_UPLOAD).
    // For its figures only: a server that does not know the request refuses
    // it, and the request goes on all the same.
    void ReportUpload(bool stored, std::string_view reason) noexcept;

private:
    EXTENSION_CONTROL_BLOCK *ecb_;
    mutable std::optional<std::u16string> internalPathInfoText_;
};

class TISAPIResponse {
public:
    using THeader = std::pair<std::u16string, std::u16string>;

    explicit TISAPIResponse(TISAPIRequest &request);
    TISAPIRequest &Request() const noexcept { return *request_; }
    bool Sent() const noexcept { return sent_; }

    int StatusCode() const noexcept { return statusCode_; }
    // Also sets the reason phrase to the code's standard one.
    void SetStatusCode(int code);
    const std::u16string &ReasonString() const noexcept { return reasonString_; }
    void SetReasonString(std::u16string reason) { reasonString_ = std::move(reason); }

    const std::u16string &ContentType() const noexcept { return contentType_; }
    void SetContentType(std::u16string type) { contentType_ = std::move(type); }

    // Body bytes; a content stream, when set, is sent instead.
    const std::string &Content() const noexcept { return content_; }
    // Encodes as UTF-8 when the content type names that charset, else ANSI.
    void SetContent(std::u16string_view text);
    void SetContentBytes(std::string bytes);
    void SetContentStream(std::unique_ptr<IContentStream> stream);
    IContentStream *ContentStream() const noexcept { return contentStream_.get(); }
    // The byte count of the body, or the length announced with SetContentLength.
    std::uint64_t ContentLength() const;
    // Announces a length without sending that many bytes (a HEAD reply).
    void SetContentLength(std::uint64_t length) { announcedLength_ = length; }

    const std::u16string &Location() const noexcept { return location_; }
    void SetLocation(std::u16string url) { location_ = std::move(url); }
    const std::optional<platform::SystemTime> &LastModified() const noexcept { return lastModified_; }
    void SetLastModified(std::optional<platform::SystemTime> time) { lastModified_ = time; }

    // Custom headers in the order they were first set.
    const std::vector<THeader> &CustomHeaders() const noexcept { return customHeaders_; }
    // Replaces the value of a header of that name (any case) or appends one.
    void SetCustomHeader(std::u16string name, std::u16string value);

    // Asks the server to answer with a 302 to `url`; the reply counts as sent.
    void SendRedirect(std::u16string_view url);
    // Status text and headers, then the body in 8192-byte pieces; only once.
    void SendResponse();

private:
    std::string HeaderBlock() const;
    void WriteBody();
    bool Write(const char *data, std::size_t size);

    TISAPIRequest *request_;
    bool sent_ = false;
    int statusCode_ = 200;
    std::u16string reasonString_ = u"OK";
    std::u16string contentType_ = u"text/html";
    std::string content_;
    std::unique_ptr<IContentStream> contentStream_;
    std::optional<std::uint64_t> announcedLength_;
    std::u16string location_;
    std::optional<platform::SystemTime> lastModified_;
    std::vector<THeader> customHeaders_;
};

} // namespace ostrel::web
