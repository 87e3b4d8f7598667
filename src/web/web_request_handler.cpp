#include "web/web_request_handler.h"

#include "web/isapi_request.h"
#include "web/web_errors.h"
#include "web/web_module.h"

#include <algorithm>

namespace ostrel::web {
namespace {
constexpr std::size_t kInitialIdleCapacity = 64;
} // namespace

// Gives a lent unit back whatever way the request ends.
class TWebRequestHandler::Loan {
public:
    Loan(TWebRequestHandler &handler) : handler_(handler), unit_(handler.Lend()) {}
    ~Loan() { handler_.GiveBack(std::move(unit_)); }
    Loan(const Loan &) = delete;
    Loan &operator=(const Loan &) = delete;
    Unit &operator*() const { return *unit_; }

private:
    TWebRequestHandler &handler_;
    std::unique_ptr<Unit> unit_;
};

TWebRequestHandler::TWebRequestHandler() = default;
TWebRequestHandler::~TWebRequestHandler() = default;

std::unique_ptr<TWebRequestHandler::Unit> TWebRequestHandler::Lend() {
    {
        std::lock_guard guard(lock_);
        if (MaxConnections > 0 && active_ >= static_cast<std::size_t>(MaxConnections))
            throw EWebBrokerException(u"Maximum number of concurrent connections exceeded.  Please try again later");
        if (!idle_.empty()) {
            std::unique_ptr<Unit> unit = std::move(idle_.front()); // the one that waited longest
            idle_.pop_front();
            ++active_;
            return unit;
        }
        // Room in the idle list for every unit there is, so that giving one
        // back never needs to allocate.
        if (idle_.capacity() <= active_)
            idle_.set_capacity(std::max(kInitialIdleCapacity, 2 * idle_.capacity()));
        ++active_;
    }
    try {
        return std::make_unique<Unit>();
    } catch (...) {
        std::lock_guard guard(lock_);
        --active_;
        throw;
    }
}

void TWebRequestHandler::GiveBack(std::unique_ptr<Unit> unit) noexcept {
    {
        std::lock_guard guard(lock_);
        --active_;
        // Full only after FreeModules took the list away.
        if (CacheConnections && unit->module && !idle_.full()) {
            idle_.push_back(std::move(unit));
            return;
        }
    }
    // A module is freed outside the lock: its destructor may take time.
    unit.reset();
}

bool TWebRequestHandler::HandleRequest(TISAPIRequest &request, TISAPIResponse &response) {
    Loan loan(*this);
    Unit &unit = *loan;
    if (!unit.module) {
        // Built outside the lock so that a slow construction holds up no one.
        if (!WebModuleClass)
            throw EWebBrokerException(u"No web module class");
        std::unique_ptr<TWebModule> module = WebModuleClass();
        if (!module)
            throw EWebBrokerException(u"No web module class");
        module->SetExtensionFileName(ExtensionFileName);
        module->DoCreate();
        unit.module = std::move(module);
    }
    bool handled = unit.module->HandleRequest(request, response);
    if (handled && !response.Sent())
        response.SendResponse();
    return handled;
}

void TWebRequestHandler::FreeModules() {
    boost::circular_buffer<std::unique_ptr<Unit>> freed;
    {
        std::lock_guard guard(lock_);
        freed.swap(idle_);
    }
}

std::size_t TWebRequestHandler::ActiveCount() const {
    std::lock_guard guard(lock_);
    return active_;
}

std::size_t TWebRequestHandler::InactiveCount() const {
    std::lock_guard guard(lock_);
    return idle_.size();
}

} // namespace ostrel::web
