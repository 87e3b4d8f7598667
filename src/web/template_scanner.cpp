#include "web/template_scanner.h"

#include "web/ascii_text.h"

namespace ostrel::web {
namespace {

constexpr bool IsBlank(char16_t c) noexcept {
    return c <= 32;
}
constexpr bool IsQuote(char16_t c) noexcept {
    return c == u'"' || c == u'\'';
}
constexpr bool IsLetter(char16_t c) noexcept {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
constexpr bool IsNameStart(char16_t c) noexcept {
    return IsLetter(c) || c == u'_';
}
constexpr bool IsNamePart(char16_t c) noexcept {
    return IsNameStart(c) || (c >= u'0' && c <= u'9');
}

std::size_t SkipBlanks(std::u16string_view text, std::size_t at) {
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    return at;
}

// Position of the first ">" at or after `at` outside quotes, or the end.
std::size_t TagEnd(std::u16string_view text, std::size_t at) {
    char16_t quote = 0;
    for (; at < text.size(); ++at) {
        char16_t c = text[at];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (IsQuote(c)) {
            quote = c;
        } else if (c == u'>') {
            break;
        }
    }
    return at;
}

} // namespace

TTag TagKindOf(std::u16string_view name) noexcept {
    if (AsciiSameText(name, u"LINK"))
        return TTag::Link;
    if (AsciiSameText(name, u"IMAGE"))
        return TTag::Image;
    if (AsciiSameText(name, u"TABLE"))
        return TTag::Table;
    if (AsciiSameText(name, u"IMAGEMAP"))
        return TTag::ImageMap;
    if (AsciiSameText(name, u"OBJECT"))
        return TTag::Object;
    if (AsciiSameText(name, u"EMBED"))
        return TTag::Embed;
    return TTag::Custom;
}

TStrings SplitTagParams(std::u16string_view text, bool stripQuotes) {
    TStrings params;
    std::u16string current;
    bool inParam = false;
    char16_t quote = 0;
    for (char16_t c : TrimBlanks(text)) {
        if (quote) {
            if (c == quote) {
                quote = 0;
                if (stripQuotes)
                    continue;
            }
        } else if (IsQuote(c)) {
            quote = c;
            inParam = true;
            if (stripQuotes)
                continue;
        } else if (IsBlank(c)) {
            if (inParam)
                params.push_back(std::move(current));
            current.clear();
            inParam = false;
            continue;
        }
        current += c;
        inParam = true;
    }
    if (inParam)
        params.push_back(std::move(current));
    return params;
}

std::u16string ExpandTemplate(std::u16string_view text, const TTagHandler &handler, bool stripParamQuotes) {
    std::u16string page;
    page.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t open = text.find(u'<', at);
        if (open == std::u16string_view::npos) {
            page.append(text.substr(at));
            break;
        }
        page.append(text.substr(at, open - at));
        std::size_t hash = SkipBlanks(text, open + 1);
        std::size_t nameStart = hash < text.size() && text[hash] == u'#' ? SkipBlanks(text, hash + 1) : text.size();
        if (nameStart >= text.size() || !IsNameStart(text[nameStart])) {
            // Not a tag: the "<" is page text.
            page += u'<';
            at = open + 1;
            continue;
        }
        std::size_t nameEnd = nameStart;
        while (nameEnd < text.size() && IsNamePart(text[nameEnd]))
            ++nameEnd;
        std::size_t close = TagEnd(text, nameEnd);

        std::u16string name(text.substr(nameStart, nameEnd - nameStart));
        TStrings params = SplitTagParams(text.substr(nameEnd, close - nameEnd), stripParamQuotes);
        std::u16string replacement;
        if (handler)
            handler(TagKindOf(name), name, params, replacement);
        page += replacement;
        at = close < text.size() ? close + 1 : text.size();
    }
    return page;
}

} // namespace ostrel::web
