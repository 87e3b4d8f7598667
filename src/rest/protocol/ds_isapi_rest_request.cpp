#include "rest/protocol/ds_isapi_rest_request.h"

#include <platform/code_page.h>
#include <web/inert_reply.h>
#include <web/isapi_request.h>

#include <algorithm>

namespace ostrel::rest {
namespace {

// Reads go in pieces of this size; a client that announces more than it
// sends costs no more memory than it sent.
constexpr std::size_t kReadPiece = std::size_t{256} * 1024;
constexpr std::size_t kMaxReserve = std::size_t{64} * 1024 * 1024;

} // namespace

std::string TDSISAPIRESTRequest::Method() const {
    return request_.Method();
}
std::string TDSISAPIRESTRequest::RawPathInfo() const {
    return request_.RawPathInfo();
}
std::string TDSISAPIRESTRequest::Query() const {
    return request_.Query();
}
std::string TDSISAPIRESTRequest::Header(std::string_view name) const {
    return request_.GetFieldByName(name);
}

platform::TTextBuffer TDSISAPIRESTRequest::ReadBody() {
    const std::string_view preloaded = request_.RawContent();
    if (preloaded.empty())
        return {};
    const std::int64_t announced = request_.ContentLength();
    // A body the server lends whole is parsed where it is, not copied.
    if (const auto lent = request_.LendBody()) {
        std::size_t size = lent->size();
        if (announced >= 0 && static_cast<std::uint64_t>(announced) < size) {
            size = static_cast<std::size_t>(announced);
            (*lent)[size] = 0; // the lent memory may be written up to its zero byte
        }
        return platform::TTextBuffer::Borrow(reinterpret_cast<char *>(lent->data()), size);
    }
    if (announced >= 0 && static_cast<std::uint64_t>(announced) < preloaded.size())
        return platform::TTextBuffer(preloaded.substr(0, static_cast<std::size_t>(announced)));
    const std::uint64_t total = announced < 0 ? preloaded.size() : static_cast<std::uint64_t>(announced);
    platform::TTextBuffer body;
    body.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, kMaxReserve)));
    body.Append(preloaded);
    // Read straight into the body: nothing is filled before it is written.
    while (body.Size() < total) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(total - body.Size(), kReadPiece));
        const std::size_t got = request_.ReadClient(body.Prepare(piece), piece);
        body.Commit(std::min(got, piece));
        if (got == 0)
            break;
    }
    return body;
}

void CopyRESTReply(const TDSRESTReply &reply, web::TISAPIResponse &response) {
    response.SetStatusCode(reply.StatusCode);
    if (reply.ReasonPhrase)
        response.SetReasonString(platform::AnsiToUtf16(*reply.ReasonPhrase));
    // The body is ASCII JSON text, or empty.
    response.SetContentBytes(reply.Body);
    for (const auto &[name, value] : reply.Headers) {
        // The reply has one content type: the protocol's own replaces the default.
        if (name == "Content-Type")
            response.SetContentType(platform::AnsiToUtf16(value));
        else
            response.SetCustomHeader(platform::AnsiToUtf16(name), platform::AnsiToUtf16(value));
    }
    // Results and errors repeat what the client sent, under text/html.
    web::MarkInert(response);
}

} // namespace ostrel::rest
