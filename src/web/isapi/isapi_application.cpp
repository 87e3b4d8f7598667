#include "web/isapi_application.h"

#include "boundary_error_reply.h"
#include "web/isapi_request.h"

#include <platform/code_page.h>
#include <platform/file_store.h>
#include <platform/module_file_name.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace ostrel::web {
namespace {

std::optional<std::string> AskHostSetting(EXTENSION_CONTROL_BLOCK &ecb, const std::string &name) {
    std::string value(64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        OSTREL_EXTENSION_SETTING setting{sizeof setting, name.c_str(), value.data(), static_cast<DWORD>(value.size())};
        if (ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_OSTREL_EXTENSION_SETTING, &setting, nullptr, nullptr)) {
            value.resize(setting.cchValue > 0 ? setting.cchValue - 1 : 0);
            return value;
        }
        if (setting.cchValue <= value.size())
            return std::nullopt; // none given, or a host that does not know the request
        value.resize(setting.cchValue);
    }
    return std::nullopt;
}

} // namespace

TRequestGate::TTicket &TRequestGate::TTicket::operator=(TTicket &&other) noexcept {
    if (this != &other) {
        Leave();
        gate_ = other.gate_;
        other.gate_ = nullptr;
    }
    return *this;
}

void TRequestGate::TTicket::Leave() noexcept {
    if (!gate_)
        return;
    gate_->LeaveOne();
    gate_ = nullptr;
}

void TRequestGate::LeaveOne() noexcept {
    // The last one out of a closed gate tells the drain, under its mutex so
    // that a drain between its check and its wait cannot miss it.
    if (state_.fetch_sub(1) == (kClosed | 1)) {
        std::lock_guard lock(mutex_);
        left_.notify_all();
    }
}

TRequestGate::TTicket TRequestGate::TryEnter() {
    if (state_.fetch_add(1) & kClosed) {
        LeaveOne();
        return TTicket();
    }
    return TTicket(*this);
}

bool TRequestGate::CloseAndDrain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    state_.fetch_or(kClosed);
    return left_.wait_for(lock, timeout, [&] { return (state_.load() & ~kClosed) == 0; });
}

bool TRequestGate::Closed() const {
    return (state_.load() & kClosed) != 0;
}

std::size_t TRequestGate::Inside() const {
    return static_cast<std::size_t>(state_.load() & ~kClosed);
}

TISAPIApplication::TISAPIApplication() {
    requestHandler_.MaxConnections = 32;
    requestHandler_.CacheConnections = true;
    requestHandler_.ExtensionFileName = platform::ModuleFileName();
}

TISAPIApplication::~TISAPIApplication() {
    requestHandler_.FreeModules();
}

bool TISAPIApplication::GetExtensionVersion(HSE_VERSION_INFO &info) const noexcept {
    try {
        std::string description = platform::Utf16ToAnsi(Title);
        std::size_t length = std::min(description.size(), sizeof info.lpszExtensionDesc - 1);
        info.dwExtensionVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
        std::memcpy(info.lpszExtensionDesc, description.data(), length);
        info.lpszExtensionDesc[length] = '\0';
        return true;
    } catch (...) {
        return false;
    }
}

void TISAPIApplication::MeetHost(EXTENSION_CONTROL_BLOCK &ecb) noexcept {
    if (!ecb.ServerSupportFunction)
        return;
    // A host that does not know a request refuses it, and is not asked again.
    if (OnCountSessions) {
        // The host copies the offer.
        OSTREL_SESSION_COUNT offer{sizeof offer, &TISAPIApplication::CountSessions, this};
        ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_OSTREL_SESSION_COUNT, &offer, nullptr, nullptr);
    }
    // The extension has no settings file of its own: the host holds them.
    // The web module hands a body cut short only to the components that take one.
    ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_OSTREL_TAKE_CUT_SHORT_BODIES, nullptr, nullptr, nullptr);
    BOOL durable = TRUE;
    if (ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_OSTREL_DURABLE_UPLOADS, &durable, nullptr, nullptr))
        platform::SetUploadDurability(durable ? platform::TDurability::Flushed : platform::TDurability::Unflushed);
    for (const std::string &name : HostSettingNames)
        try {
            if (std::optional<std::string> value = AskHostSetting(ecb, name))
                hostSettings_.insert_or_assign(name, std::move(*value));
        } catch (...) {
            // Out of memory: the default holds.
        }
    if (OnHostMet)
        try {
            OnHostMet();
        } catch (...) {
            // The application keeps its defaults.
        }
}

std::optional<std::string> TISAPIApplication::HostSetting(std::string_view name) const {
    const auto found = hostSettings_.find(name);
    if (found == hostSettings_.end())
        return std::nullopt;
    return found->second;
}

BOOL TISAPIApplication::CountSessions(void *application, std::uint64_t *count) noexcept {
    try {
        *count = static_cast<TISAPIApplication *>(application)->OnCountSessions();
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

DWORD TISAPIApplication::HttpExtensionProc(EXTENSION_CONTROL_BLOCK &ecb) noexcept {
    // After the first request this is one load that no other thread writes.
    std::call_once(hostMet_, [&] { MeetHost(ecb); });
    std::optional<TISAPIRequest> request;
    std::optional<TISAPIResponse> response;
    try {
        request.emplace(ecb);
        response.emplace(*request);
        bool handled = requestHandler_.HandleRequest(*request, *response);
        response.reset();
        request.reset();
        return handled ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
    } catch (...) {
        try {
            TErrorDescription error = DescribeError(std::current_exception());
            response.reset();
            request.reset();
            SendBoundaryErrorReply(ecb, error);
        } catch (...) {
            // Nothing more can be told to the client.
        }
        return HSE_STATUS_ERROR;
    }
}

void TISAPIApplication::Terminate() {
    terminated_ = true;
    if (OnTerminate)
        OnTerminate();
}

} // namespace ostrel::web
