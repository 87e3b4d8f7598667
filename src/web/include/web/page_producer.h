#pragma once
// A page producer: reads its HTML template from a file beside the extension
// on every call and fills in the tags through OnHTMLTag.

#include "web/produce_content.h"
#include "web/template_scanner.h"

#include <functional>
#include <string>

namespace ostrel::web {

class TPageProducer;
class TWebModule;

using THTMLTagEvent = std::function<void(TPageProducer &sender, TTag tag, const std::u16string &tagString,
                                         const TStrings &tagParams, std::u16string &replaceText)>;

class TPageProducer : public IProduceContent {
public:
    explicit TPageProducer(const TWebModule &owner) : owner_(&owner) {}

    // Relative to the extension folder unless absolute ("/..." or "X:...");
    // "\" is read as "/".
    std::string HTMLFile;
    bool StripParamQuotes = true;
    THTMLTagEvent OnHTMLTag;

    // The page. EFOpenError when the template cannot be opened.
    std::u16string Content() override;
    // The full path HTMLFile names.
    std::string TemplatePath() const;

private:
    const TWebModule *owner_;
};

// A file's text: UTF-8 after a byte-order mark, else the ANSI code page.
std::u16string DecodeTemplate(std::string_view bytes);

} // namespace ostrel::web
