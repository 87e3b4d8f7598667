#include "web/mask_match.h"

#include "web/ascii_text.h"

namespace ostrel::web {

bool MatchesMask(std::u16string_view text, std::u16string_view mask) noexcept {
    // Greedy scan that returns to the last "*" on a mismatch: linear memory,
    // no recursion, whatever the number of stars.
    std::size_t t = 0, m = 0;
    std::size_t starMask = std::u16string_view::npos, starText = 0;
    while (t < text.size()) {
        if (m < mask.size() && mask[m] == u'*') {
            starMask = m++;
            starText = t;
        } else if (m < mask.size() && (mask[m] == u'?' || AsciiLower(mask[m]) == AsciiLower(text[t]))) {
            ++m;
            ++t;
        } else if (starMask != std::u16string_view::npos) {
            m = starMask + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == u'*')
        ++m;
    return m == mask.size();
}

} // namespace ostrel::web
