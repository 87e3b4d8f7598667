#include "rest/protocol/ds_rest_web_dispatcher.h"

#include "rest/protocol/ds_isapi_rest_request.h"
#include "rest/protocol/ds_thread_context.h"
#include "rest/protocol/rest_errors.h"
#include "rest/sessions/ds_session_manager.h"

#include <platform/code_page.h>
#include <web/isapi_request.h>

namespace ostrel::rest {

TDSRESTWebDispatcher::TDSRESTWebDispatcher() = default;
TDSRESTWebDispatcher::~TDSRESTWebDispatcher() = default;

std::u16string TDSRESTWebDispatcher::DispatchMask() const {
    if (WebDispatch.PathInfo.empty())
        return u"/" + DSContext + u"/" + RESTContext + u"/*";
    return u"/" + WebDispatch.PathInfo;
}

void TDSRESTWebDispatcher::Loaded() {
    CreateRESTServer();
}

void TDSRESTWebDispatcher::CreateRESTServer() {
    if (!Server)
        throw EDSRESTException(u"The REST dispatcher has no server");
    TDSRESTServerSettings settings;
    settings.DSContext = platform::Utf16ToAnsi(DSContext);
    settings.RESTContext = platform::Utf16ToAnsi(RESTContext);
    settings.SessionTimeout = SessionTimeout;
    restServer_ = std::make_unique<TDSRESTServer>(*Server, std::move(settings));
}

bool TDSRESTWebDispatcher::DispatchRequest(web::TWebModule &sender, web::TISAPIRequest &request,
                                           web::TISAPIResponse &response) {
    TDSWebModuleScope currentModule(sender);
    if (!restServer_)
        CreateRESTServer();
    TDSISAPIRESTRequest restRequest(request);
    TDSRESTReply reply;
    // Held for the whole request, so a release meanwhile cannot pull the
    // sessions away under it. None after the termination hook ran.
    if (const std::shared_ptr<TDSSessionManager> &manager = sessionManager_.Current())
        restServer_->ProcessREST(restRequest, reply, manager->RESTSessions());
    else
        reply.SetStatus(500);
    CopyRESTReply(reply, response);
    return true;
}

} // namespace ostrel::rest
