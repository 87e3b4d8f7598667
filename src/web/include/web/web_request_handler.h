#pragma once
// The request handler: lends a pooled web module instance to each request.
// (Contract shared by the extension entry and the web module layer.)

#include <functional>
#include <memory>

namespace ostrel::web {

class TISAPIRequest;
class TISAPIResponse;
class TWebModule;

// Builds a new instance of the application's web module class.
using TWebModuleClass = std::function<std::unique_ptr<TWebModule>()>;

class TWebRequestHandler {
public:
    TWebModuleClass WebModuleClass;
    int MaxConnections = 32;
    bool CacheConnections = true;

    // True when the request was handled. Raises (without answering) when no
    // module instance can be lent or built; the caller answers those.
    bool HandleRequest(TISAPIRequest &request, TISAPIResponse &response);
    // Frees every cached module instance.
    void FreeModules();
};

} // namespace ostrel::web
