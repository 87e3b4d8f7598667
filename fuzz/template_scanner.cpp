// The page template scanner over any template, each tag replaced by its
// name; and the tag parameter splitting on its own.

#include "fuzz_input.h"

#include <web/template_scanner.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::web;
    if (size == 0)
        return 0;
    const bool strip = data[0] & 1;
    const std::u16string text = ostrel::fuzz::Utf16Units(ostrel::fuzz::Bytes(data + 1, size - 1));
    ExpandTemplate(
        text,
        [](TTag tag, const std::u16string &name, const TStrings &params, std::u16string &replace) {
            replace = name;
            if (tag != TTag::Custom)
                replace += u"!";
            for (const auto &param : params)
                replace += param;
        },
        strip);
    SplitTagParams(text, strip);
    return 0;
}
