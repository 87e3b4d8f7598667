// The reply head an extension asks for: status text and header block from
// the input, with the request's framing from its first byte. An accepted
// head is one status line, header lines and the empty line, nothing more;
// and the host's own replies with a redirect location.

#include "fuzz_input.h"

#include <http1/reply_text.h>

#include <cstdlib>

namespace {

// Exactly one empty line, at the end, and no bare CR or LF anywhere.
bool OneCleanHead(std::string_view head) {
    const auto end = head.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 != head.size())
        return false;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r'))
            return false;
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))
            return false;
    }
    const auto line = head.substr(0, head.find("\r\n"));
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::host;
    if (size == 0)
        return 0;
    ReplyFraming framing;
    framing.clientKeepAlive = data[0] & 1;
    framing.http10 = data[0] & 2;
    framing.headRequest = data[0] & 4;
    const auto parts = ostrel::fuzz::SplitInput(ostrel::fuzz::Bytes(data + 1, size - 1), 2);
    const std::string status(parts[0]), block(parts[1]);
    std::string out;
    ReplyHeadInfo info;
    const bool useStatus = data[0] & 8;
    if (ComposeExtensionHead(useStatus ? status.c_str() : nullptr, block.c_str(), framing, out, info)) {
        if (!OneCleanHead(out) || info.status < 200 || info.status > 599)
            std::abort();
    }
    if (IsSafeHeaderValue(status)) {
        const unsigned code = 300 + static_cast<unsigned>(data[0]) * 2;
        const std::size_t body = ComposeHostReply(code, framing, framing.clientKeepAlive, status, out);
        const auto end = out.find("\r\n\r\n");
        if (end == std::string::npos || out.size() - end - 4 != (framing.headRequest ? 0 : body))
            std::abort();
    }
    return 0;
}
