#include "web/isapi_request.h"

#include "web/ascii_text.h"

#include <platform/code_page.h>
#include <platform/errors.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace ostrel::web {
namespace {

constexpr DWORD kVariableBufferSize = 4096;
constexpr DWORD kShortVariableSize = 256;

// The value is what precedes the terminating zero within `size` bytes.
std::string ValueIn(const char *buffer, std::size_t size) {
    const char *end = static_cast<const char *>(std::memchr(buffer, '\0', size));
    return std::string(buffer, end ? static_cast<std::size_t>(end - buffer) : size);
}

std::string Field(const char *text) {
    return text ? std::string(text) : std::string();
}

// Optional sign and decimal digits, nothing else; -1 when empty.
template <typename Int>
Int DecimalOrMinusOne(const std::string &text) {
    if (text.empty())
        return -1;
    const char *first = text.data();
    const char *last = first + text.size();
    const char *digits = first;
    if (*first == '+')
        digits = ++first;
    else if (*first == '-')
        digits = first + 1;
    Int value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (digits == last || *digits < '0' || *digits > '9' || error != std::errc() || end != last)
        throw platform::EConvertError(u"'" + platform::AnsiToUtf16(text) + u"' is not a valid integer value");
    return value;
}

} // namespace

TISAPIRequest::TISAPIRequest(EXTENSION_CONTROL_BLOCK &ecb) : ecb_(&ecb) {}

std::string TISAPIRequest::ServerVariable(std::string_view name) const {
    if (!ecb_->GetServerVariable)
        return {};
    std::string variable(name);
    // Most values are short: a small buffer is asked first, and the full one
    // only when the server reports a longer value (as it must, with the
    // size it needs, when a buffer is too small).
    std::array<char, kShortVariableSize> shortBuffer{};
    DWORD size = kShortVariableSize;
    const BOOL found = ecb_->GetServerVariable(ecb_->ConnID, variable.data(), shortBuffer.data(), &size);
    if (size <= kShortVariableSize)
        return found ? ValueIn(shortBuffer.data(), size) : std::string();
    std::array<char, kVariableBufferSize> buffer{};
    size = kVariableBufferSize;
    if (!ecb_->GetServerVariable(ecb_->ConnID, variable.data(), buffer.data(), &size))
        return {};
    // Never past the buffer, whatever size the server claims.
    return ValueIn(buffer.data(), std::min<std::size_t>(size, buffer.size()));
}

std::string TISAPIRequest::GetFieldByName(std::string_view name) const {
    std::string value = ServerVariable(name);
    if (!value.empty())
        return value;
    // Servers name header variables in upper case with "_" for "-".
    std::string header = "HTTP_";
    for (char c : name)
        header += c == '-' ? '_' : AsciiUpper(c);
    return ServerVariable(header);
}

std::string TISAPIRequest::Method() const {
    return Field(ecb_->lpszMethod);
}
TMethodType TISAPIRequest::MethodType() const {
    return MethodTypeOf(Field(ecb_->lpszMethod));
}
std::string TISAPIRequest::Query() const {
    return Field(ecb_->lpszQueryString);
}
std::string TISAPIRequest::PathInfo() const {
    return Field(ecb_->lpszPathInfo);
}

const std::u16string &TISAPIRequest::InternalPathInfoText() const {
    if (!internalPathInfoText_)
        internalPathInfoText_ = platform::AnsiToUtf16(InternalPathInfo());
    return *internalPathInfoText_;
}
std::string TISAPIRequest::ScriptName() const {
    return ServerVariable("SCRIPT_NAME");
}
std::string TISAPIRequest::RemoteAddr() const {
    return ServerVariable("REMOTE_ADDR");
}
std::string TISAPIRequest::ContentType() const {
    return ServerVariable("CONTENT_TYPE");
}

std::string TISAPIRequest::RawPathInfo() const {
    std::string url = ServerVariable("URL");
    std::string raw = ServerVariable("HTTP_URL");
    // The query is no part of the path, whatever it holds, even when empty.
    raw.resize(std::min(raw.find('?'), raw.size()));
    std::size_t at = url.empty() ? std::string::npos : raw.find(url);
    if (at == std::string::npos)
        return PathInfo();
    return raw.substr(at + url.size());
}

std::string TISAPIRequest::Host() const {
    std::string host = ServerVariable("HTTP_HOST");
    return host.substr(0, host.find(':'));
}

int TISAPIRequest::ServerPort() const {
    return DecimalOrMinusOne<int>(ServerVariable("SERVER_PORT"));
}

std::int64_t TISAPIRequest::ContentLength() const {
    return DecimalOrMinusOne<std::int64_t>(ServerVariable("CONTENT_LENGTH"));
}

std::optional<platform::SystemTime> TISAPIRequest::IfModifiedSince() const {
    std::string text = ServerVariable("HTTP_IF_MODIFIED_SINCE");
    if (text.empty())
        return std::nullopt;
    return platform::ParseHttpDate(text);
}

std::string_view TISAPIRequest::RawContent() const noexcept {
    if (!ecb_->lpbData || ecb_->cbAvailable == 0)
        return {};
    return {reinterpret_cast<const char *>(ecb_->lpbData), ecb_->cbAvailable};
}

std::u16string TISAPIRequest::Content() const {
    std::string type = AsciiUpperCase(ContentType());
    if (type.find("CHARSET") != std::string::npos && type.find("UTF-8") != std::string::npos)
        return platform::Utf8ToUtf16(RawContent());
    return platform::AnsiToUtf16(RawContent());
}

std::size_t TISAPIRequest::ReadClient(void *buffer, std::size_t count) {
    if (!ecb_->ReadClient || count == 0)
        return 0;
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(count, UINT32_MAX));
    if (!ecb_->ReadClient(ecb_->ConnID, buffer, &size))
        return 0;
    return std::min<std::size_t>(size, count);
}

std::optional<std::span<unsigned char>> TISAPIRequest::LendBody() {
    if (!ecb_->ServerSupportFunction)
        return std::nullopt;
    OSTREL_LENT_BODY lent{};
    lent.cbSize = sizeof lent;
    if (!ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_OSTREL_LEND_BODY, &lent, nullptr, nullptr) ||
        !lent.lpbBody || lent.cbBody > SIZE_MAX)
        return std::nullopt;
    return std::span<unsigned char>(lent.lpbBody, static_cast<std::size_t>(lent.cbBody));
}

bool TISAPIRequest::BodyCutShort() const {
    return ecb_->ServerSupportFunction &&
           ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_OSTREL_BODY_CUT_SHORT, nullptr, nullptr, nullptr);
}

void TISAPIRequest::ReportUpload(bool stored, std::string_view reason) noexcept {
    if (!ecb_->ServerSupportFunction)
        return;
    try {
        const std::string text(reason);
        OSTREL_UPLOAD upload{sizeof upload, stored ? TRUE : FALSE, stored ? nullptr : text.c_str()};
        ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_OSTREL_UPLOAD, &upload, nullptr, nullptr);
    } catch (...) {
        // No memory for the reason: the server is not told.
    }
}

} // namespace ostrel::web
