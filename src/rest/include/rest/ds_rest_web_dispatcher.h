#pragma once
// The REST dispatcher: the dispatch component that answers the REST paths.

#include <web/web_dispatch.h>

#include <string>

namespace ostrel::rest {

class TDSAuthenticationManager;

struct TWebDispatch {
    std::u16string PathInfo = u"datasnap*";
    web::TMethodType MethodType = web::TMethodType::mtAny;
    bool Enabled = true;
};

class TDSRESTWebDispatcher : public web::IWebDispatch {
public:
    TWebDispatch WebDispatch;
    std::u16string DSContext = u"datasnap";
    std::u16string RESTContext = u"rest";
    int SessionTimeout = 1200000; // milliseconds
    TDSAuthenticationManager *AuthenticationManager = nullptr; // not owned; none in this system

    bool DispatchEnabled() const override { return WebDispatch.Enabled; }
    web::TMethodType DispatchMethodType() const override { return WebDispatch.MethodType; }
    // "/" + PathInfo: matches every path that begins with /datasnap.
    std::u16string DispatchMask() const override { return u"/" + WebDispatch.PathInfo; }
    bool DispatchRequest(web::TWebModule &sender, web::TISAPIRequest &request, web::TISAPIResponse &response) override;
};

} // namespace ostrel::rest
