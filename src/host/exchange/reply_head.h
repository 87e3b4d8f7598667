#pragma once
// A reply's head as the extension asks for it with its status text and
// header block, checked so that its text cannot split the response, and the
// server's own small replies (errors, redirects): the same for every
// protocol. HTTP/1.1 writes a head as text, another protocol as its own
// header list; the fields are kept as checked header lines for either.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::host {

struct ReplyHead {
    unsigned status = 0;
    std::string statusText; // "NNN reason" as given; control characters are the writer's to replace
    std::string fields;     // header lines, each ending in CRLF, in the order given
    std::optional<std::uint64_t> contentLength;
    bool bodiless = false;        // HEAD, 204 or 304: no body bytes may follow
    bool closeAsked = false;      // a Connection field names close
    bool connectionField = false; // the fields have a Connection field of their own
    bool date = false;            // ... a Date field
    bool server = false;          // ... a Server field

    // Whether the reply says where its body ends, without the connection's end.
    bool Framed() const noexcept { return bodiless || contentLength.has_value(); }
};

// Checks and takes the extension's head. statusText null means "200 OK";
// headerBlock may be null. False (and out untouched) when the status text
// is not "NNN reason" with NNN 200-599, or either text holds a CR or LF that
// does not end a header line, an empty line before its end, a folded or
// malformed line, a Content-Length that is not one number, or
// Content-Length beside Transfer-Encoding.
bool ParseExtensionHead(const char *statusText, const char *headerBlock, bool headRequest, ReplyHead &out);

// A reply of the server's own: the head (with Location when given, Retry-After
// for a 503, Content-Type and Content-Length) and a small HTML body, none for
// a HEAD request.
void MakeHostReply(unsigned status, std::string_view location, bool headRequest, ReplyHead &head, std::string &body);

std::string_view ReasonPhrase(unsigned status);

// True when the text may stand in a header value: no CR, LF or NUL.
bool IsSafeHeaderValue(std::string_view text);

// A field value or list item without the spaces and tabs around it.
std::string_view TrimOws(std::string_view text) noexcept;

} // namespace ostrel::host
