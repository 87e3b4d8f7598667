#include "web/web_request_handler.h"

#include "web/isapi_request.h"
#include "web/web_errors.h"
#include "web/web_module.h"

namespace ostrel::web {

// Gives a lent unit back whatever way the request ends.
class TWebRequestHandler::Loan {
public:
    Loan(TWebRequestHandler &handler) : handler_(handler), unit_(handler.Lend()) {}
    ~Loan() { handler_.GiveBack(unit_); }
    Loan(const Loan &) = delete;
    Loan &operator=(const Loan &) = delete;
    Unit &operator*() const { return **unit_; }

private:
    TWebRequestHandler &handler_;
    Units::iterator unit_;
};

TWebRequestHandler::TWebRequestHandler() = default;
TWebRequestHandler::~TWebRequestHandler() = default;

TWebRequestHandler::Units::iterator TWebRequestHandler::Lend() {
    std::lock_guard guard(lock_);
    if (MaxConnections > 0 && active_.size() >= static_cast<std::size_t>(MaxConnections))
        throw EWebBrokerException(u"Maximum number of concurrent connections exceeded.  Please try again later");
    if (idle_.empty())
        active_.push_back(std::make_unique<Unit>());
    else
        active_.splice(active_.end(), idle_, idle_.begin()); // the one that waited longest
    return std::prev(active_.end());
}

void TWebRequestHandler::GiveBack(Units::iterator unit) {
    std::unique_ptr<Unit> freed;
    {
        std::lock_guard guard(lock_);
        if (CacheConnections && (*unit)->module) {
            idle_.splice(idle_.end(), active_, unit);
        } else {
            freed = std::move(*unit);
            active_.erase(unit);
        }
    }
    // A module is freed outside the lock: its destructor may take time.
}

bool TWebRequestHandler::HandleRequest(TISAPIRequest &request, TISAPIResponse &response) {
    Loan loan(*this);
    Unit &unit = *loan;
    if (!unit.module) {
        // Built outside the lock so that a slow construction holds up no one.
        if (!WebModuleClass) throw EWebBrokerException(u"No web module class");
        std::unique_ptr<TWebModule> module = WebModuleClass();
        if (!module) throw EWebBrokerException(u"No web module class");
        module->SetExtensionFileName(ExtensionFileName);
        module->DoCreate();
        unit.module = std::move(module);
    }
    bool handled = unit.module->HandleRequest(request, response);
    if (handled && !response.Sent()) response.SendResponse();
    return handled;
}

void TWebRequestHandler::FreeModules() {
    Units freed;
    {
        std::lock_guard guard(lock_);
        freed.swap(idle_);
    }
}

std::size_t TWebRequestHandler::ActiveCount() const {
    std::lock_guard guard(lock_);
    return active_.size();
}

std::size_t TWebRequestHandler::InactiveCount() const {
    std::lock_guard guard(lock_);
    return idle_.size();
}

} // namespace ostrel::web
