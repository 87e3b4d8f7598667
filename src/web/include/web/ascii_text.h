#pragma once
// The web layer's text rules: names and paths compare with the platform's
// ASCII letter case, and blanks are trimmed as below.

#include <platform/ascii_case.h>

#include <string_view>

namespace ostrel::web {

using platform::AsciiLower;
using platform::AsciiLowerCase;
using platform::AsciiSameText;
using platform::AsciiUpper;
using platform::AsciiUpperCase;

// Without the blanks (characters up to 32) at both ends.
std::u16string_view TrimBlanks(std::u16string_view text) noexcept;

} // namespace ostrel::web
