#include "web/web_module.h"

#include "web/inert_reply.h"
#include "web/isapi_request.h"
#include "web/mask_match.h"
#include "web/web_errors.h"

#include <platform/code_page.h>
#include <platform/errors.h>

namespace ostrel::web {
namespace {

// Records the request in the module for the length of a dispatch and puts
// back what was there before.
class CurrentRequest {
public:
    CurrentRequest(TISAPIRequest *&request, TISAPIResponse *&response, TISAPIRequest &req, TISAPIResponse &resp)
        : request_(request), response_(response), savedRequest_(request), savedResponse_(response) {
        request_ = &req;
        response_ = &resp;
    }
    ~CurrentRequest() {
        request_ = savedRequest_;
        response_ = savedResponse_;
    }
    CurrentRequest(const CurrentRequest &) = delete;
    CurrentRequest &operator=(const CurrentRequest &) = delete;

private:
    TISAPIRequest *&request_;
    TISAPIResponse *&response_;
    TISAPIRequest *savedRequest_;
    TISAPIResponse *savedResponse_;
};

std::u16string MessageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const platform::Exception &e) {
        return e.Message();
    } catch (const std::exception &e) {
        return platform::Utf8ToUtf16(e.what());
    } catch (...) {
        return u"Unknown error";
    }
}

} // namespace

std::u16string HtmlEscape(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'&':
            out += u"&amp;";
            break;
        case u'"':
            out += u"&quot;";
            break;
        case u'\'':
            out += u"&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool TWebModule::DispatcherApplies(const IWebDispatch &dispatcher, const TISAPIRequest &request) {
    if (!dispatcher.DispatchEnabled())
        return false;
    TMethodType method = dispatcher.DispatchMethodType();
    if (method != TMethodType::Any && method != request.MethodType())
        return false;
    // Unlike actions, "/" stays "/" here.
    return MatchesMask(request.InternalPathInfoText(), dispatcher.DispatchMask());
}

void TWebModule::DoCreate() {
    if (created_)
        return;
    created_ = true;
    if (OnCreate)
        OnCreate(*this);
}

std::string TWebModule::ExtensionFolder() const {
    std::size_t slash = extensionFileName_.rfind('/');
    return slash == std::string::npos ? std::string() : extensionFileName_.substr(0, slash);
}

TISAPIRequest &TWebModule::Request() const {
    if (!request_)
        throw EWebBrokerException(u"No request is being dispatched");
    return *request_;
}

TISAPIResponse &TWebModule::Response() const {
    if (!response_)
        throw EWebBrokerException(u"No request is being dispatched");
    return *response_;
}

bool TWebModule::HandleRequest(TISAPIRequest &request, TISAPIResponse &response) {
    CurrentRequest current(request_, response_, request, response);
    try {
        return DispatchAction(request, response);
    } catch (...) {
        HandleException(std::current_exception());
        return false;
    }
}

bool TWebModule::DispatchAction(TISAPIRequest &request, TISAPIResponse &response) {
    CurrentRequest current(request_, response_, request, response);
    if (response.Sent())
        return true;
    // Nothing else may take part of a body for the whole of it.
    if (request.BodyCutShort()) {
        for (IWebDispatch *dispatcher : dispatchers_)
            if (dispatcher->TakesCutShortBodies() && DispatcherApplies(*dispatcher, request))
                return dispatcher->DispatchRequest(*this, request, response);
        return false;
    }

    bool handled = false;
    if (BeforeDispatch)
        BeforeDispatch(*this, request, response, handled);
    handled = handled || response.Sent();

    TWebActionItem *defaultAction = nullptr;
    if (!handled)
        for (const auto &action : actions_) {
            if (action->Default())
                defaultAction = action.get();
            if ((handled = action->Dispatch(request, response, false)))
                break;
        }
    if (!handled)
        for (IWebDispatch *dispatcher : dispatchers_)
            if (DispatcherApplies(*dispatcher, request) &&
                (handled = dispatcher->DispatchRequest(*this, request, response)))
                break;
    if (!handled && defaultAction)
        handled = defaultAction->Dispatch(request, response, true);

    if (handled && !response.Sent() && AfterDispatch)
        AfterDispatch(*this, request, response, handled);
    return handled;
}

void TWebModule::HandleException(std::exception_ptr error) {
    TISAPIResponse &response = *response_;
    std::u16string page = u"<html><body><h1>Internal Application Error</h1>\r\n<p>";
    page += HtmlEscape(MessageOf(std::move(error)));
    page += u"\r\n<p><hr width=\"100%\"><i>";
    page += HtmlEscape(platform::AnsiToUtf16(response.Request().PathInfo()));
    page += u"</i></body></html>";
    response.SetContent(page);
    MarkInert(response);
    if (!response.Sent()) {
        response.SetStatusCode(500);
        response.SendResponse();
    }
}

} // namespace ostrel::web
