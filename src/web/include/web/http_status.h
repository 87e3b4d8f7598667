#pragma once
// Standard reason phrases of HTTP/1.1 status codes.

#include <string_view>

namespace ostrel::web {

// "OK" for 200, "Not Found" for 404; empty for a code without a standard phrase.
std::u16string_view StandardReasonPhrase(int statusCode) noexcept;

} // namespace ostrel::web
