#pragma once
// The file dispatcher: a dispatch component that serves static files from the
// extension folder by an extension table and directory rules.

#include "web/web_dispatch.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::web {

class TISAPIRequest;
class TISAPIResponse;
class TWebFileDispatcher;

struct TWebFileExtension {
    std::u16string MimeType;
    std::u16string Extensions; // ";"-separated, without dots: "htm;html"
};

enum class TWebDirectoryAction { Include, Exclude };

struct TWebDirectory {
    TWebDirectoryAction DirectoryAction;
    std::u16string DirectoryMask; // "\templates\*"
};

// AFileName is the full path of the file about to be served, and the handler
// may name another one; Handled arrives false, and true means the handler
// answered the request itself.
using TWebFileDispatcherEvent = std::function<void(TWebFileDispatcher &sender, std::string &AFileName,
                                                   TISAPIRequest &request, TISAPIResponse &response, bool &handled)>;

class TWebFileDispatcher : public IWebDispatch {
public:
    std::vector<TWebFileExtension> WebFileExtensions;
    std::vector<TWebDirectory> WebDirectories;
    // Relative to the extension folder ("." is the folder itself), or absolute.
    std::string RootDirectory = ".";
    TWebFileDispatcherEvent BeforeDispatch;

    bool DispatchEnabled() const override { return true; }
    TMethodType DispatchMethodType() const override { return TMethodType::Any; }
    std::u16string DispatchMask() const override { return u"/*"; }
    // GET and HEAD of a listed extension in an included folder: the file, 304
    // or 404. Everything else is declined. EFOpenError when the file is held
    // by a writer.
    bool DispatchRequest(TWebModule &sender, TISAPIRequest &request, TISAPIResponse &response) override;

    // The content type for an extension such as ".PNG"; empty when unlisted.
    std::u16string MimeTypeOf(std::string_view extension);

private:
    void AnswerWithFile(const std::string &fileName, std::u16string mimeType, bool fromClients, TISAPIRequest &request,
                        TISAPIResponse &response) const;

    // Lower-case extension with its dot -> content type; built on first use.
    std::optional<std::unordered_map<std::string, std::u16string>> extensionMap_;
};

} // namespace ostrel::web
