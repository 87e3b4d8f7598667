#pragma once
// Quick checks over UTF-8 text.

#include <string_view>

namespace ostrel::platform {

// Whether every byte is below 0x80.
bool IsAscii(std::string_view bytes) noexcept;
// Whether `bytes` is well-formed UTF-8: no stray or missing continuation
// bytes, overlong forms, surrogates or values beyond U+10FFFF.
bool IsValidUtf8(std::string_view bytes) noexcept;

} // namespace ostrel::platform
