#include "web/ascii_text.h"

#include <algorithm>

namespace ostrel::web {

bool AsciiSameText(std::u16string_view a, std::u16string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string AsciiUpperCase(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = AsciiUpper(c);
    return out;
}

std::u16string AsciiUpperCase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t &c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
    return out;
}

} // namespace ostrel::web
