/*
 * Builds the head of a reply, either from the status text and header block an extension supplies
 * or from a bare status for a page of the host's own. An extension's block is walked once, and the
 * walk both rejects malformed input and notes the facts that matter for framing and for the
 * connection. The header lines themselves are then passed on as they were written. The host's page
 * is composed body first, because its length goes into the head. Both ways reuse the string
 * storage of the ReplyHead they are given.
 */
#include "exchange/reply_head.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ostrel::host {
namespace {

char LowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only name is folded, so lowerWanted must already be in lower case. The folding is ASCII only and
// does not depend on the locale.
bool NameIs(std::string_view name, std::string_view lowerWanted) noexcept {
    if (name.size() != lowerWanted.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (LowerAscii(name[i]) != lowerWanted[i])
            return false;
    return true;
}

bool IsTokenChar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also matches the terminating zero of its set, so a zero character has to be excluded
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Compares whole list items, not substrings. For "keep-alive, close" the first item ends at the
// comma at 10, the next starts at 11 and is trimmed to "close". The last item sets at to size + 1,
// which ends the loop.
bool ContainsWord(std::string_view list, std::string_view lowerWord) {
    std::size_t at = 0;
    while (at <= list.size()) {
        auto comma = list.find(',', at);
        if (comma == std::string_view::npos)
            comma = list.size();
        const std::string_view item = TrimOws(list.substr(at, comma - at));
        if (NameIs(item, lowerWord))
            return true;
        at = comma + 1;
    }
    return false;
}

// The first CR or LF from `at` on. find_first_of would look each character
// up in the set with a call of its own, and every reply's head passes here.
std::size_t FindLineBreak(std::string_view text, std::size_t at) noexcept {
    for (; at < text.size(); ++at)
        if (text[at] == '\r' || text[at] == '\n')
            return at;
    return std::string_view::npos;
}

// Walks the header block line by line into head's facts; false when it is
// not a clean block. lines: the header lines without the final empty line.
bool InspectBlock(std::string_view block, ReplyHead &head, std::string_view &lines) {
    bool transferEncoding = false;
    std::size_t at = 0;
    while (at < block.size()) {
        const auto stop = FindLineBreak(block, at);
        // A last line without a line break runs to the end of the block and is accepted;
        // ParseExtensionHead adds the missing CRLF.
        std::size_t lineEnd = block.size();
        std::size_t next = block.size();
        if (stop != std::string_view::npos) {
            if (block[stop] != '\r' || stop + 1 >= block.size() || block[stop + 1] != '\n')
                return false; // a bare CR or LF
            lineEnd = stop;
            next = stop + 2;
        }
        const std::string_view line = block.substr(at, lineEnd - at);
        // Leaving the loop here keeps at on the start of the empty line, so that line is not part
        // of lines. For "A: b" followed by two CRLFs, at is 6 and lines is the first 6 bytes.
        if (line.empty()) {
            // The empty line ends the head: nothing may follow it.
            if (next != block.size())
                return false;
            break;
        }
        const auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return false;
        const std::string_view name = line.substr(0, colon);
        // A space or tab is no token character, so a blank before the colon is refused, and so is
        // a folded continuation line that happens to contain a colon.
        for (const char c : name)
            if (!IsTokenChar(c))
                return false;
        const std::string_view value = TrimOws(line.substr(colon + 1));
        if (NameIs(name, "content-length")) {
            std::uint64_t length = 0;
            // from_chars takes no sign and no blanks for an unsigned type, reports overflow in ec
            // and stops at the first non-digit. The check of ptr therefore refuses "12abc", which
            // would otherwise count as 12.
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (value.empty() || ec != std::errc{} || ptr != value.data() + value.size())
                return false;
            // A repeated Content-Length passes only with the same number; two different ones would
            // leave the body's end ambiguous.
            if (head.contentLength && *head.contentLength != length)
                return false;
            head.contentLength = length;
        } else if (NameIs(name, "transfer-encoding")) {
            transferEncoding = true;
        } else if (NameIs(name, "connection")) {
            head.connectionField = true;
            // Once set it stays set, so a later Connection line without "close" does not undo an
            // earlier one.
            head.closeAsked = head.closeAsked || ContainsWord(value, "close");
        } else if (NameIs(name, "date")) {
            head.date = true;
        } else if (NameIs(name, "server")) {
            head.server = true;
        }
        at = next;
    }
    // Checked after the walk because the two fields may come in either order. Together they would
    // describe the body's end in two ways.
    if (head.contentLength && transferEncoding)
        return false;
    lines = block.substr(0, std::min(at, block.size()));
    return true;
}

// Both kinds of quote are escaped, so the text can stand inside an attribute. Each input character
// is looked at once, so the ampersands this adds are not escaped again.
void AppendHtmlEscaped(std::string &out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
}

// The server answers 503 itself only when it has no room for a request's
// body; room comes back as other bodies reach their calls and held replies
// their clients.
constexpr std::string_view kRetryAfter = "Retry-After: 10\r\n";

} // namespace

std::string_view TrimOws(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool IsSafeHeaderValue(std::string_view text) {
    // The length is given because the set contains a zero character, at which a plain literal
    // would end.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view ReasonPhrase(unsigned status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

// Fills out from what the extension passed. A null status text means "200 OK" and a null block
// means no header lines. On false, out is as it was before.
bool ParseExtensionHead(const char *statusText, const char *headerBlock, bool headRequest, ReplyHead &out) {
    const std::string_view status = statusText ? std::string_view(statusText) : std::string_view("200 OK");
    if (status.size() < 3 || !IsSafeHeaderValue(status))
        return false;
    unsigned code = 0;
    for (int i = 0; i < 3; ++i) {
        if (status[i] < '0' || status[i] > '9')
            return false;
        code = code * 10 + static_cast<unsigned>(status[i] - '0');
    }
    // "404 Not Found" adds up as 4, 40, 404. "200" alone is enough, "2000" fails because a space
    // must follow the third digit, and "100 Continue" fails because only final statuses are
    // accepted.
    if (code < 200 || code > 599 || (status.size() > 3 && status[3] != ' '))
        return false;

    // Gathered apart from out, so that a block refused halfway leaves no facts behind in it.
    ReplyHead facts;
    std::string_view lines;
    if (!InspectBlock(headerBlock ? std::string_view(headerBlock) : std::string_view(), facts, lines))
        return false;

    // The strings keep their storage from one reply to the next.
    std::string text = std::move(out.statusText);
    std::string fields = std::move(out.fields);
    out = facts;
    out.status = code;
    // A reply to HEAD, a 204 and a 304 carry no body in HTTP, whatever length their header lines
    // announce.
    out.bodiless = headRequest || code == 204 || code == 304;
    out.statusText = std::move(text);
    out.statusText.assign(status);
    out.fields = std::move(fields);
    out.fields.assign(lines);
    // Keeps fields either empty or ending in CRLF, so that more lines can be appended directly.
    if (!lines.empty() && !lines.ends_with("\r\n"))
        out.fields += "\r\n";
    return true;
}

// An empty location means a page without a link or a Location line. Otherwise the header gets the
// location exactly as given and the body gets an escaped copy.
void MakeHostReply(unsigned status, std::string_view location, bool headRequest, ReplyHead &head, std::string &body) {
    const std::string_view reason = ReasonPhrase(status);
    body.clear();
    body += "<html><head><title>";
    body += std::to_string(status);
    body += ' ';
    body += reason;
    body += "</title></head><body><h1>";
    body += reason;
    body += "</h1>";
    if (!location.empty()) {
        body += "<p>The document has moved <a href=\"";
        AppendHtmlEscaped(body, location);
        body += "\">here</a>.</p>";
    }
    body += "</body></html>\r\n";

    std::string text = std::move(head.statusText);
    std::string fields = std::move(head.fields);
    // Clears every fact left from an earlier reply; the two strings were moved out first so that
    // their storage survives.
    head = ReplyHead{};
    head.status = status;
    head.statusText = std::move(text);
    head.statusText.assign(std::to_string(status));
    head.statusText += ' ';
    head.statusText += reason;
    head.fields = std::move(fields);
    head.fields.clear();
    if (!location.empty()) {
        head.fields += "Location: ";
        head.fields += location;
        head.fields += "\r\n";
    }
    if (status == 503)
        head.fields += kRetryAfter;
    // Keeps a browser from guessing another content type for an error page and from running
    // scripts in it.
    if (status >= 400)
        head.fields += "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";
    head.fields += "Content-Type: text/html\r\nContent-Length: ";
    head.fields += std::to_string(body.size());
    head.fields += "\r\n";
    head.contentLength = body.size();
    // HEAD is answered with the head that GET would have had.
    head.bodiless = headRequest;
    // Cleared only after its size has gone into both the header line and contentLength.
    if (headRequest)
        body.clear();
}

} // namespace ostrel::host
