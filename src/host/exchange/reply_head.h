#pragma once
// Response heads: the one the extension asks for with its status text and
// header block, checked so that its text cannot split the response, and
// the server's own small replies (errors, redirects).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::host {

struct ReplyFraming {
    bool clientKeepAlive = true; // the request allows another one after this
    bool http10 = false;         // the request was HTTP/1.0
    bool headRequest = false;
};

struct ReplyHeadInfo {
    unsigned status = 0;
    std::optional<std::uint64_t> contentLength;
    bool bodiless = false;  // HEAD, 1xx, 204 or 304: no body bytes may follow
    bool keepAlive = false; // the connection may carry another request after the body
};

// Builds "HTTP/1.1 <status text>\r\n" + Date/Server when absent + the block
// + a Connection header when needed + the empty line. statusText null
// means "200 OK"; headerBlock may be null. False (and out untouched) when
// the status text is not "NNN reason" with NNN 200-599, or either text
// holds a CR or LF that does not end a header line, an empty line before
// its end, a folded or malformed line, or a Content-Length that is not one
// number.
bool ComposeExtensionHead(const char *statusText, const char *headerBlock, const ReplyFraming &framing,
                          std::string &out, ReplyHeadInfo &info);

// A complete reply of the server's own, with a small HTML body (none for
// HEAD), Content-Length, and Location when given. Returns the body size.
std::size_t ComposeHostReply(unsigned status, const ReplyFraming &framing, bool keepAlive, std::string_view location,
                             std::string &out);

std::string_view ReasonPhrase(unsigned status);

// True when the text may stand in a header value: no CR, LF or NUL.
bool IsSafeHeaderValue(std::string_view text);

} // namespace ostrel::host
