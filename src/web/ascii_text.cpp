#include "web/ascii_text.h"

namespace ostrel::web {

std::u16string_view TrimBlanks(std::u16string_view text) noexcept {
    while (!text.empty() && text.front() <= u' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() <= u' ')
        text.remove_suffix(1);
    return text;
}

} // namespace ostrel::web
