#include "exchange/reply_head.h"

#include "exchange/server_variables.h"
#include "ops/http_date.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ostrel::host {
namespace {

char LowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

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
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool ContainsWord(std::string_view list, std::string_view lowerWord) {
    std::size_t at = 0;
    while (at <= list.size()) {
        auto comma = list.find(',', at);
        if (comma == std::string_view::npos)
            comma = list.size();
        std::string_view item = list.substr(at, comma - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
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

struct BlockFacts {
    std::optional<std::uint64_t> contentLength;
    bool transferEncoding = false;
    bool connectionHeader = false;
    bool connectionClose = false;
    bool date = false;
    bool server = false;
};

// Walks the header block line by line; false when it is not a clean block.
// lines: the header lines without the final empty line.
bool InspectBlock(std::string_view block, BlockFacts &facts, std::string_view &lines) {
    std::size_t at = 0;
    while (at < block.size()) {
        const auto stop = FindLineBreak(block, at);
        std::size_t lineEnd = block.size();
        std::size_t next = block.size();
        if (stop != std::string_view::npos) {
            if (block[stop] != '\r' || stop + 1 >= block.size() || block[stop + 1] != '\n')
                return false; // a bare CR or LF
            lineEnd = stop;
            next = stop + 2;
        }
        const std::string_view line = block.substr(at, lineEnd - at);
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
        for (const char c : name)
            if (!IsTokenChar(c))
                return false;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (NameIs(name, "content-length")) {
            std::uint64_t length = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (value.empty() || ec != std::errc{} || ptr != value.data() + value.size())
                return false;
            if (facts.contentLength && *facts.contentLength != length)
                return false;
            facts.contentLength = length;
        } else if (NameIs(name, "transfer-encoding")) {
            facts.transferEncoding = true;
        } else if (NameIs(name, "connection")) {
            facts.connectionHeader = true;
            facts.connectionClose = facts.connectionClose || ContainsWord(value, "close");
        } else if (NameIs(name, "date")) {
            facts.date = true;
        } else if (NameIs(name, "server")) {
            facts.server = true;
        }
        at = next;
    }
    if (facts.contentLength && facts.transferEncoding)
        return false;
    lines = block.substr(0, std::min(at, block.size()));
    return true;
}

void AppendDateAndServer(std::string &out, bool date, bool server) {
    if (!date) {
        out += "Date: ";
        out += HttpDateNow();
        out += "\r\n";
    }
    if (!server) {
        out += "Server: ";
        out += kServerSoftware;
        out += "\r\n";
    }
}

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

// Control characters in the reason phrase become spaces, as line breaks in
// the extension's messages do: clients read its bytes as Latin-1, so the C1
// range counts too.
void AppendStatusText(std::string &out, std::string_view status) {
    const std::size_t start = out.size();
    out += status;
    for (std::size_t i = start; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F))
            out[i] = ' ';
    }
}

} // namespace

bool IsSafeHeaderValue(std::string_view text) {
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

bool ComposeExtensionHead(const char *statusText, const char *headerBlock, const ReplyFraming &framing,
                          std::string &out, ReplyHeadInfo &info) {
    const std::string_view status = statusText ? std::string_view(statusText) : std::string_view("200 OK");
    if (status.size() < 3 || !IsSafeHeaderValue(status))
        return false;
    unsigned code = 0;
    for (int i = 0; i < 3; ++i) {
        if (status[i] < '0' || status[i] > '9')
            return false;
        code = code * 10 + static_cast<unsigned>(status[i] - '0');
    }
    if (code < 200 || code > 599 || (status.size() > 3 && status[3] != ' '))
        return false;

    BlockFacts facts;
    std::string_view lines;
    if (!InspectBlock(headerBlock ? std::string_view(headerBlock) : std::string_view(), facts, lines))
        return false;

    info = ReplyHeadInfo{};
    info.status = code;
    info.contentLength = facts.contentLength;
    info.bodiless = framing.headRequest || code == 204 || code == 304;
    const bool framed = info.bodiless || (facts.contentLength && !facts.transferEncoding);
    info.keepAlive = framed && framing.clientKeepAlive && !facts.connectionClose;

    out.clear();
    out += "HTTP/1.1 ";
    AppendStatusText(out, status);
    out += "\r\n";
    AppendDateAndServer(out, facts.date, facts.server);
    out += lines;
    if (!lines.empty() && !lines.ends_with("\r\n"))
        out += "\r\n";
    if (!facts.connectionHeader) {
        if (!info.keepAlive)
            out += "Connection: close\r\n";
        else if (framing.http10)
            out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return true;
}

std::size_t ComposeHostReply(unsigned status, const ReplyFraming &framing, bool keepAlive, std::string_view location,
                             std::string &out) {
    const std::string_view reason = ReasonPhrase(status);
    thread_local std::string body;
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

    out.clear();
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason;
    out += "\r\n";
    AppendDateAndServer(out, false, false);
    if (!location.empty()) {
        out += "Location: ";
        out += location;
        out += "\r\n";
    }
    if (status >= 400)
        out += "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n";
    out += "Content-Type: text/html\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
    if (!keepAlive)
        out += "Connection: close\r\n";
    else if (framing.http10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (framing.headRequest)
        return 0;
    out += body;
    return body.size();
}

} // namespace ostrel::host
