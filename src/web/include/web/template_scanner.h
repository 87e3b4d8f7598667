#pragma once
// The page template scanner: one pass that copies the template through and
// replaces each tag "<#name params>" by the text a handler gives for it.
// Blanks (characters up to 32) may stand after "<" and after "#"; the name is
// an ASCII letter or "_" followed by letters, digits and "_"; the parameters
// run to the next ">" outside quotes, or to the end of the template.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::web {

enum class TTag { Custom, Link, Image, Table, ImageMap, Object, Embed };
using TStrings = std::vector<std::u16string>;

// ReplaceText arrives empty; what it holds afterwards replaces the whole tag.
using TTagHandler = std::function<void(TTag tag, const std::u16string &tagString, const TStrings &tagParams,
                                       std::u16string &replaceText)>;

std::u16string ExpandTemplate(std::u16string_view text, const TTagHandler &handler, bool stripParamQuotes);

// The tag kind for a name: the few reserved names have their own, all others Custom.
TTag TagKindOf(std::u16string_view name) noexcept;
// Splits trimmed parameter text at blanks outside quotes.
TStrings SplitTagParams(std::u16string_view text, bool stripQuotes);

} // namespace ostrel::web
