#pragma once
// The request handler: lends a pooled web module instance to each request.

#include <platform/adaptive_mutex.h>

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel::web {

class TISAPIRequest;
class TISAPIResponse;
class TWebModule;

// Builds a new instance of the application's web module class.
using TWebModuleClass = std::function<std::unique_ptr<TWebModule>()>;

class TWebRequestHandler {
public:
    TWebRequestHandler();
    ~TWebRequestHandler();
    TWebRequestHandler(const TWebRequestHandler &) = delete;
    TWebRequestHandler &operator=(const TWebRequestHandler &) = delete;

    // Settings, fixed before the first request.
    TWebModuleClass WebModuleClass;
    int MaxConnections = 32; // 0 or less: no limit
    bool CacheConnections = true;
    // Given to every module instance built here.
    std::string ExtensionFileName;

    // True when the request was handled. Raises (without answering) when no
    // module instance can be lent or built; the caller answers those.
    bool HandleRequest(TISAPIRequest &request, TISAPIResponse &response);
    // Frees every cached module instance.
    void FreeModules();

    std::size_t ActiveCount() const;
    std::size_t InactiveCount() const;

private:
    struct Unit {
        std::unique_ptr<TWebModule> module;
    };
    class Loan;

    std::unique_ptr<Unit> Lend();
    void GiveBack(std::unique_ptr<Unit> unit) noexcept;

    mutable platform::AdaptiveMutex lock_; // taken twice by every request
    // A lent unit belongs to its loan; the active list is their count.
    std::size_t active_ = 0;
    // The idle list in the order the units came back, the one that has
    // waited longest first. A ring: lending and giving back touch one slot
    // and allocate nothing once it is large enough.
    boost::circular_buffer<std::unique_ptr<Unit>> idle_;
};

} // namespace ostrel::web
