#pragma once
// Quick checks over UTF-8 text.

#include <string_view>

namespace ostrel::platform {

// Whether every byte is below 0x80.
bool IsAscii(std::string_view bytes) noexcept;

// What a JSON reader needs to know of a text before it looks at its strings.
struct TTextTraits {
    bool ascii = true;      // every byte is below 0x80
    bool backslash = false; // some byte is "\\", so strings may hold escapes
};
// Both traits in one pass.
TTextTraits ScanTextTraits(std::string_view bytes) noexcept;
// Whether `bytes` is well-formed UTF-8: no stray or missing continuation
// bytes, overlong forms, surrogates or values beyond U+10FFFF.
bool IsValidUtf8(std::string_view bytes) noexcept;

} // namespace ostrel::platform
