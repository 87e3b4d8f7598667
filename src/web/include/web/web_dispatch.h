#pragma once
// A component that takes part in a web module's dispatch beside its actions.

#include "web/method_type.h"

#include <string>

namespace ostrel::web {

class TISAPIRequest;
class TISAPIResponse;
class TWebModule;

class IWebDispatch {
public:
    virtual ~IWebDispatch() = default;
    virtual bool DispatchEnabled() const = 0;
    virtual TMethodType DispatchMethodType() const = 0;
    // Matched against the request's InternalPathInfo.
    virtual std::u16string DispatchMask() const = 0;
    // True when the component answered the request.
    virtual bool DispatchRequest(TWebModule &sender, TISAPIRequest &request, TISAPIResponse &response) = 0;
    // Whether it also takes a request whose body its client cut short (what
    // arrived is all of it). Such a request reaches no other component and
    // no action.
    virtual bool TakesCutShortBodies() const { return false; }
};

} // namespace ostrel::web
