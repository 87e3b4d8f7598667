#pragma once
// A web module: one instance answers one request at a time, routing it to its
// actions in order, then to its dispatch components, then to its default
// action; errors become the "Internal Application Error" page.

#include "web/web_action_item.h"
#include "web/web_dispatch.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::web {

class TISAPIRequest;
class TISAPIResponse;
class TWebModule;

using TNotifyEvent = std::function<void(TWebModule &sender)>;
// BeforeDispatch gets Handled false; true ends dispatch.
using THTTPMethodEvent =
    std::function<void(TWebModule &sender, TISAPIRequest &request, TISAPIResponse &response, bool &handled)>;

class TWebModule {
public:
    TWebModule() = default;
    virtual ~TWebModule() = default;
    TWebModule(const TWebModule &) = delete;
    TWebModule &operator=(const TWebModule &) = delete;

    TNotifyEvent OnCreate;
    THTTPMethodEvent BeforeDispatch;
    THTTPMethodEvent AfterDispatch;

    TWebActionItems &Actions() noexcept { return actions_; }
    const TWebActionItems &Actions() const noexcept { return actions_; }
    TWebActionItem *ActionByName(std::u16string_view name) const noexcept { return actions_.ByName(name); }

    // Dispatch components are tried in the order they were added. Not owned:
    // they are components of the module itself.
    void AddDispatcher(IWebDispatch &dispatcher) { dispatchers_.push_back(&dispatcher); }
    const std::vector<IWebDispatch *> &Dispatchers() const noexcept { return dispatchers_; }
    // Whether dispatch would try `dispatcher` for this request.
    static bool DispatcherApplies(const IWebDispatch &dispatcher, const TISAPIRequest &request);

    // Runs OnCreate once, after the instance and its components are built.
    void DoCreate();

    // Full path of the extension library; templates and files are found beside it.
    const std::string &ExtensionFileName() const noexcept { return extensionFileName_; }
    void SetExtensionFileName(std::string fileName) { extensionFileName_ = std::move(fileName); }
    // The folder of ExtensionFileName, without a trailing "/".
    std::string ExtensionFolder() const;

    // Dispatches one request; an error raised on the way is answered with the
    // error page and the request counts as not handled.
    bool HandleRequest(TISAPIRequest &request, TISAPIResponse &response);
    // The dispatch itself: errors pass to the caller. A request whose body
    // its client cut short goes only to the first component that takes such
    // bodies and applies; without one it is not handled.
    bool DispatchAction(TISAPIRequest &request, TISAPIResponse &response);

    // The request being dispatched; EWebBrokerException outside a dispatch.
    TISAPIRequest &Request() const;
    TISAPIResponse &Response() const;

protected:
    // Answers an error raised during dispatch.
    virtual void HandleException(std::exception_ptr error);

private:
    TWebActionItems actions_;
    std::vector<IWebDispatch *> dispatchers_;
    std::string extensionFileName_;
    bool created_ = false;
    // Set only while a dispatch runs: the request objects belong to the caller.
    TISAPIRequest *request_ = nullptr;
    TISAPIResponse *response_ = nullptr;
};

// "<" ">" "&" and both quotes as character references.
std::u16string HtmlEscape(std::u16string_view text);

} // namespace ostrel::web
