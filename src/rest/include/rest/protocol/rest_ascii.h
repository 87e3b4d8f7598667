#pragma once
// The byte-text comparisons of the REST layer: paths, query names, verbs and
// schemes are compared with the platform's ASCII letter case, nothing else
// folded; and the hexadecimal digits of percent-escapes.

#include <platform/ascii_case.h>

namespace ostrel::rest {

using platform::AsciiSameText;
using platform::AsciiStartsWith;

// The value of one hexadecimal digit, -1 for any other character.
constexpr int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = platform::AsciiUpper(c);
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace ostrel::rest
