#pragma once
// ASCII letter case: the one folding the system uses for names, paths,
// verbs, schemes and tags. Only the letters A-Z and a-z change; every other
// character, in 8-bit or UTF-16 text, is compared and kept as it is.

#include <algorithm>
#include <string>
#include <string_view>

namespace ostrel::platform {

namespace ascii_detail {

template <class C>
constexpr C Lower(C c) noexcept {
    return c >= C('A') && c <= C('Z') ? static_cast<C>(c + (C('a') - C('A'))) : c;
}
template <class C>
constexpr C Upper(C c) noexcept {
    return c >= C('a') && c <= C('z') ? static_cast<C>(c - (C('a') - C('A'))) : c;
}
template <class C>
constexpr bool SameText(std::basic_string_view<C> a, std::basic_string_view<C> b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](C x, C y) { return Lower(x) == Lower(y); });
}
template <class C, C (*Fold)(C) noexcept>
std::basic_string<C> Folded(std::basic_string_view<C> text) {
    std::basic_string<C> out(text);
    std::transform(out.begin(), out.end(), out.begin(), Fold);
    return out;
}

} // namespace ascii_detail

constexpr char AsciiLower(char c) noexcept {
    return ascii_detail::Lower(c);
}
constexpr char16_t AsciiLower(char16_t c) noexcept {
    return ascii_detail::Lower(c);
}
constexpr char AsciiUpper(char c) noexcept {
    return ascii_detail::Upper(c);
}
constexpr char16_t AsciiUpper(char16_t c) noexcept {
    return ascii_detail::Upper(c);
}

// Same length and characters, ASCII letters compared without regard to case.
constexpr bool AsciiSameText(std::string_view a, std::string_view b) noexcept {
    return ascii_detail::SameText(a, b);
}
constexpr bool AsciiSameText(std::u16string_view a, std::u16string_view b) noexcept {
    return ascii_detail::SameText(a, b);
}

constexpr bool AsciiStartsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && AsciiSameText(text.substr(0, prefix.size()), prefix);
}
constexpr bool AsciiStartsWith(std::u16string_view text, std::u16string_view prefix) noexcept {
    return text.size() >= prefix.size() && AsciiSameText(text.substr(0, prefix.size()), prefix);
}

inline std::string AsciiLowerCase(std::string_view text) {
    return ascii_detail::Folded<char, ascii_detail::Lower<char>>(text);
}
inline std::u16string AsciiLowerCase(std::u16string_view text) {
    return ascii_detail::Folded<char16_t, ascii_detail::Lower<char16_t>>(text);
}
inline std::string AsciiUpperCase(std::string_view text) {
    return ascii_detail::Folded<char, ascii_detail::Upper<char>>(text);
}
inline std::u16string AsciiUpperCase(std::u16string_view text) {
    return ascii_detail::Folded<char16_t, ascii_detail::Upper<char16_t>>(text);
}

} // namespace ostrel::platform
