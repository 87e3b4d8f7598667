#pragma once
// Wildcard masks over a whole text: "*" matches any run of characters (none
// included), "?" any one character; ASCII letters match without regard to
// case; every other character matches only itself.

#include <string_view>

namespace ostrel::web {

bool MatchesMask(std::u16string_view text, std::u16string_view mask) noexcept;

} // namespace ostrel::web
