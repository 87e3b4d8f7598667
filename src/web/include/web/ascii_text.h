#pragma once
// Letter-case rules that look at ASCII letters only, as the web layer's name
// and path comparisons do.

#include <string>
#include <string_view>

namespace ostrel::web {

constexpr char16_t AsciiLower(char16_t c) noexcept {
    return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
}
constexpr char AsciiUpper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Same length and characters, ASCII letters compared without regard to case.
bool AsciiSameText(std::u16string_view a, std::u16string_view b) noexcept;
std::string AsciiUpperCase(std::string_view text);
std::u16string AsciiUpperCase(std::u16string_view text);
std::string AsciiLowerCase(std::string_view text);
// Without the blanks (characters up to 32) at both ends.
std::u16string_view TrimBlanks(std::u16string_view text) noexcept;

} // namespace ostrel::web
