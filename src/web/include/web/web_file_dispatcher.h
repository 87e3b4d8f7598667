#pragma once
// The file dispatcher: a dispatch component that serves static files from the
// extension folder by an extension table and directory rules.

#include "web/web_dispatch.h"

#include <functional>
#include <string>
#include <vector>

namespace ostrel::web {

class TISAPIRequest;
class TISAPIResponse;
class TWebFileDispatcher;

struct TWebFileExtension {
    std::u16string MimeType;
    std::u16string Extensions; // ";"-separated, without dots: "htm;html"
};

enum class TWebDirectoryAction { dirInclude, dirExclude };

struct TWebDirectory {
    TWebDirectoryAction DirectoryAction;
    std::u16string DirectoryMask; // "\templates\*"
};

// AFileName is the full path of the file about to be served; Handled arrives
// false, and true means the handler answered the request itself.
using TWebFileDispatcherEvent = std::function<void(TWebFileDispatcher &sender, const std::string &AFileName,
                                                   TISAPIRequest &request, TISAPIResponse &response, bool &handled)>;

class TWebFileDispatcher : public IWebDispatch {
public:
    std::vector<TWebFileExtension> WebFileExtensions;
    std::vector<TWebDirectory> WebDirectories;
    std::string RootDirectory = ".";
    TWebFileDispatcherEvent BeforeDispatch;

    bool DispatchEnabled() const override { return true; }
    TMethodType DispatchMethodType() const override { return TMethodType::mtAny; }
    std::u16string DispatchMask() const override { return u"/*"; }
    bool DispatchRequest(TWebModule &sender, TISAPIRequest &request, TISAPIResponse &response) override;
};

} // namespace ostrel::web
