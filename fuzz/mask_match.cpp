// Wildcard masks as the dispatchers match request paths: text and mask from
// one input (UTF-16, split at the first line feed). A text without
// wildcards matches itself, and "*" matches every text.

#include "fuzz_input.h"

#include <web/mask_match.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::u16string input = ostrel::fuzz::Utf16Units(ostrel::fuzz::Bytes(data, size));
    const std::u16string_view whole(input);
    const std::size_t cut = std::min(whole.find(u'\n'), whole.size());
    const std::u16string_view text = whole.substr(0, cut), mask = whole.substr(std::min(cut + 1, whole.size()));
    ostrel::web::MatchesMask(text, mask);
    std::u16string literal;
    for (const char16_t c : text)
        if (c != u'*' && c != u'?')
            literal += c;
    if (!ostrel::web::MatchesMask(literal, literal) || !ostrel::web::MatchesMask(text, u"*"))
        std::abort();
    return 0;
}
