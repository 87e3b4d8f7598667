#pragma once
// Reply heads as HTTP/1.1 text: the status line, Date and Server unless the
// head has its own, the fields, and a Connection field when the connection's
// fate needs saying.

#include "exchange/reply_head.h"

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

// Appends the head; keepAlive: the connection may carry another request
// after this reply, which is said only where the client would not assume it.
void AppendHttp1Head(const ReplyHead &head, bool keepAlive, bool http10, std::string &out);

// Whether a reply with this head may leave the connection open: it says
// where its body ends and neither side asked to close.
inline bool HeadKeepsAlive(const ReplyHead &head, bool clientKeepAlive) noexcept {
    return head.Framed() && clientKeepAlive && !head.closeAsked;
}

struct ReplyHeadInfo {
    unsigned status = 0;
    std::optional<std::uint64_t> contentLength;
    bool bodiless = false;  // HEAD, 1xx, 204 or 304: no body bytes may follow
    bool keepAlive = false; // the connection may carry another request after the body
};

// The extension's head (see ParseExtensionHead) as text in out; false (and
// out untouched) when the head is refused.
bool ComposeExtensionHead(const char *statusText, const char *headerBlock, const ReplyFraming &framing,
                          std::string &out, ReplyHeadInfo &info);

// A complete reply of the server's own (see MakeHostReply) as text in out.
// Returns the body size.
std::size_t ComposeHostReply(unsigned status, const ReplyFraming &framing, bool keepAlive, std::string_view location,
                             std::string &out);

} // namespace ostrel::host
