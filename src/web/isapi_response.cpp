#include "web/isapi_request.h"

#include "web/ascii_text.h"
#include "web/http_status.h"

#include <platform/code_page.h>

#include <algorithm>

namespace ostrel::web {
namespace {

constexpr std::size_t kBodyPiece = 8192;

bool NamesUtf8(std::u16string_view contentType) {
    std::u16string type = AsciiUpperCase(contentType);
    return type.find(u"CHARSET") != std::u16string::npos && type.find(u"UTF-8") != std::u16string::npos;
}

void AddHeaderLine(std::string &block, std::string_view name, std::string_view value) {
    if (value.empty())
        return;
    block.append(name).append(": ").append(value).append("\r\n");
}

} // namespace

TISAPIResponse::TISAPIResponse(TISAPIRequest &request) : request_(&request) {}

void TISAPIResponse::SetStatusCode(int code) {
    statusCode_ = code;
    reasonString_ = StandardReasonPhrase(code);
}

void TISAPIResponse::SetContent(std::u16string_view text) {
    SetContentBytes(NamesUtf8(contentType_) ? platform::Utf16ToUtf8(text) : platform::Utf16ToAnsi(text));
}

void TISAPIResponse::SetContentBytes(std::string bytes) {
    content_ = std::move(bytes);
    contentStream_.reset();
    announcedLength_.reset();
}

void TISAPIResponse::SetContentStream(std::unique_ptr<IContentStream> stream) {
    contentStream_ = std::move(stream);
    content_.clear();
    announcedLength_.reset();
}

std::uint64_t TISAPIResponse::ContentLength() const {
    if (announcedLength_)
        return *announcedLength_;
    if (contentStream_)
        return contentStream_->Remaining();
    return content_.size();
}

void TISAPIResponse::SetCustomHeader(std::u16string name, std::u16string value) {
    auto same = std::find_if(customHeaders_.begin(), customHeaders_.end(),
                             [&](const THeader &header) { return AsciiSameText(header.first, name); });
    if (same != customHeaders_.end())
        same->second = std::move(value);
    else
        customHeaders_.emplace_back(std::move(name), std::move(value));
}

std::string TISAPIResponse::HeaderBlock() const {
    std::string block;
    block.reserve(256); // the usual few headers fit
    AddHeaderLine(block, "Location", platform::Utf16ToAnsi(location_));
    if (lastModified_)
        AddHeaderLine(block, "Last-Modified", platform::FormatHttpDate(*lastModified_));
    AddHeaderLine(block, "Content-Type", platform::Utf16ToAnsi(contentType_));
    // A 204 has no body, and says nothing of one.
    if (statusCode_ != 204)
        AddHeaderLine(block, "Content-Length", std::to_string(ContentLength()));
    for (const auto &[name, value] : customHeaders_)
        AddHeaderLine(block, platform::Utf16ToAnsi(name), platform::Utf16ToAnsi(value));
    block.append("\r\n");
    return block;
}

void TISAPIResponse::SendRedirect(std::u16string_view url) {
    if (sent_)
        return;
    SetStatusCode(302);
    location_ = url;
    std::string target = platform::Utf16ToAnsi(url);
    EXTENSION_CONTROL_BLOCK &ecb = request_->ECB();
    sent_ = true;
    DWORD size = static_cast<DWORD>(target.size());
    if (ecb.ServerSupportFunction)
        ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, target.data(), &size, nullptr);
}

void TISAPIResponse::SendResponse() {
    if (sent_)
        return;
    std::string status = std::to_string(statusCode_) + " " + platform::Utf16ToAnsi(reasonString_);
    std::string headers = HeaderBlock();
    EXTENSION_CONTROL_BLOCK &ecb = request_->ECB();
    ecb.dwHttpStatusCode = static_cast<DWORD>(statusCode_);
    // Whatever happens from here on, nothing more goes out for this request.
    sent_ = true;
    DWORD size = static_cast<DWORD>(status.size());
    if (!ecb.ServerSupportFunction ||
        !ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status.data(), &size,
                                   reinterpret_cast<DWORD *>(headers.data())))
        return;
    WriteBody();
}

void TISAPIResponse::WriteBody() {
    if (contentStream_) {
        // A small body needs no more room than it has bytes.
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPiece, contentStream_->Remaining())),
                          '\0');
        while (std::size_t n = contentStream_->Read(piece.data(), piece.size()))
            if (!Write(piece.data(), n))
                return;
        return;
    }
    for (std::size_t at = 0; at < content_.size(); at += kBodyPiece)
        if (!Write(content_.data() + at, std::min(kBodyPiece, content_.size() - at)))
            return;
}

bool TISAPIResponse::Write(const char *data, std::size_t size) {
    EXTENSION_CONTROL_BLOCK &ecb = request_->ECB();
    if (!ecb.WriteClient)
        return false;
    DWORD bytes = static_cast<DWORD>(size);
    // A failed write means the client has gone; the rest is not sent.
    return ecb.WriteClient(ecb.ConnID, const_cast<char *>(data), &bytes, 0) != FALSE;
}

} // namespace ostrel::web
