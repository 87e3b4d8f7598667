/*
 * Writes reply heads as text. Both Compose functions first get a ReplyHead, from the extension's
 * strings or for a status of the host's own, then clear out and let AppendHttp1Head write it.
 */
#include "http1/reply_text.h"

#include "exchange/server_variables.h"
#include "ops/http_date.h"

namespace ostrel::host {
namespace {

// Control characters in the reason phrase become spaces, as line breaks in
// the extension's messages do: clients read its bytes as Latin-1, so the C1
// range counts too.
void AppendStatusText(std::string &out, std::string_view status) {
    // Only the new part is scanned, so line ends already in out survive. A status of "200 OK\r\nX:
    // 1" becomes "200 OK  X: 1" and stays on one line.
    const std::size_t start = out.size();
    out += status;
    for (std::size_t i = start; i < out.size(); ++i) {
        // As a signed char, bytes from 0x80 up would be negative and all pass the test below 0x20.
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F))
            out[i] = ' ';
    }
}

} // namespace

void AppendHttp1Head(const ReplyHead &head, bool keepAlive, bool http10, std::string &out) {
    out += "HTTP/1.1 ";
    AppendStatusText(out, head.statusText);
    out += "\r\n";
    if (!head.date) {
        out += "Date: ";
        out += HttpDateNow();
        out += "\r\n";
    }
    if (!head.server) {
        out += "Server: ";
        out += kServerSoftware;
        out += "\r\n";
    }
    // Copied as it stands, so each field line must bring its own line end.
    out += head.fields;
    if (!head.connectionField) {
        // HTTP/1.1 stays open unless told otherwise and HTTP/1.0 closes, so just the departures
        // from those defaults are written.
        if (!keepAlive)
            out += "Connection: close\r\n";
        else if (http10)
            out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
}

bool ComposeExtensionHead(const char *statusText, const char *headerBlock, const ReplyFraming &framing,
                          std::string &out, ReplyHeadInfo &info) {
    ReplyHead head;
    if (!ParseExtensionHead(statusText, headerBlock, framing.headRequest, head))
        return false;
    info = ReplyHeadInfo{};
    info.status = head.status;
    info.contentLength = head.contentLength;
    info.bodiless = head.bodiless;
    info.keepAlive = HeadKeepsAlive(head, framing.clientKeepAlive);
    out.clear();
    AppendHttp1Head(head, info.keepAlive, framing.http10, out);
    return true;
}

std::size_t ComposeHostReply(unsigned status, const ReplyFraming &framing, bool keepAlive, std::string_view location,
                             std::string &out) {
    ReplyHead head;
    // Kept per thread so that its storage can serve later replies.
    thread_local std::string body;
    MakeHostReply(status, location, framing.headRequest, head, body);
    out.clear();
    AppendHttp1Head(head, keepAlive, framing.http10, out);
    out += body;
    return body.size();
}

} // namespace ostrel::host
