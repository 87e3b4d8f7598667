#pragma once
// The byte-text comparisons of the REST layer: paths, query names, verbs and
// schemes are compared with ASCII letter case ignored and nothing else folded.

#include <web/ascii_text.h>

#include <string_view>

namespace ostrel::rest {

inline bool AsciiSameText(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (web::AsciiUpper(a[i]) != web::AsciiUpper(b[i]))
            return false;
    return true;
}

inline bool AsciiStartsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && AsciiSameText(text.substr(0, prefix.size()), prefix);
}

// The value of one hexadecimal digit, -1 for any other character.
inline int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = web::AsciiUpper(c);
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace ostrel::rest
