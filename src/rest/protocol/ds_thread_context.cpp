#include "rest/protocol/ds_thread_context.h"

#include <platform/com_mode.h>

namespace ostrel::rest {
namespace {

thread_local TDSRESTSession *currentSession = nullptr;
thread_local web::TWebModule *currentModule = nullptr;

} // namespace

TDSRESTSession *CurrentRESTSession() noexcept {
    return currentSession;
}
web::TWebModule *CurrentDSWebModule() noexcept {
    return currentModule;
}

TDSThreadSessionScope::TDSThreadSessionScope(TDSRESTSession &session) noexcept {
    currentSession = &session;
}
TDSThreadSessionScope::~TDSThreadSessionScope() {
    currentSession = nullptr;
}

TDSWebModuleScope::TDSWebModuleScope(web::TWebModule &module) noexcept {
    currentModule = &module;
}
TDSWebModuleScope::~TDSWebModuleScope() {
    currentModule = nullptr;
}

TDSComScope::TDSComScope() noexcept {
    const int flags = platform::CoInitFlags.load();
    const platform::HRESULT result = platform::CoInitializeEx(flags == -1 ? platform::COINIT_MULTITHREADED : flags);
    // Only a successful initialisation is undone.
    initialised_ = result == platform::S_OK || result == platform::S_FALSE;
}

TDSComScope::~TDSComScope() {
    if (initialised_)
        platform::CoUninitialize();
}

} // namespace ostrel::rest
