#pragma once
// The REST dispatcher: the dispatch component that answers the REST paths.

#include <rest/protocol/ds_rest_server.h>
#include <rest/sessions/ds_session_manager.h>
#include <web/web_dispatch.h>

#include <memory>
#include <string>

namespace ostrel::rest {

class TDSAuthenticationManager;
class TDSServer;

struct TWebDispatch {
    // Empty: the pattern is made from the contexts.
    std::u16string PathInfo;
    web::TMethodType MethodType = web::TMethodType::Any;
    bool Enabled = true;
};

class TDSRESTWebDispatcher : public web::IWebDispatch {
public:
    TDSRESTWebDispatcher();
    ~TDSRESTWebDispatcher() override;

    TWebDispatch WebDispatch;
    std::u16string DSContext = u"datasnap";
    std::u16string RESTContext = u"rest";
    // Sessions end after this much idleness: their lifetime is TimeOut, the
    // only one this dispatcher knows.
    int SessionTimeout = 1200000;                              // milliseconds
    TDSAuthenticationManager *AuthenticationManager = nullptr; // not owned; none in this system
    TDSServer *Server = nullptr;                               // not owned: a component of the same module

    // The end of loading the module's form: the REST server object is made
    // with the settings in force.
    void Loaded();

    bool DispatchEnabled() const override { return WebDispatch.Enabled; }
    web::TMethodType DispatchMethodType() const override { return WebDispatch.MethodType; }
    // "/" + PathInfo; without a pattern of its own, "/datasnap/rest/*" from the contexts.
    std::u16string DispatchMask() const override;
    // Answers every request it is given; the REST reply says how it went.
    bool DispatchRequest(web::TWebModule &sender, web::TISAPIRequest &request, web::TISAPIResponse &response) override;

private:
    void CreateRESTServer();

    std::unique_ptr<TDSRESTServer> restServer_;
    TDSSessionManager::THeldInstance sessionManager_;
};

} // namespace ostrel::rest
