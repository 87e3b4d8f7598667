#include "ostrel_helper_library.h"

#include "terminate_threads.h"

#include <app/resumable_upload_expiry.h>
#include <app/resumable_upload_settings.h>
#include <app/web_module_unit1.h>
#include <platform/code_page.h>
#include <platform/com_mode.h>
#include <platform/host_check.h>
#include <platform/module_file_name.h>
#include <platform/temporary_file.h>
#include <rest/sessions/dbx_scheduler.h>
#include <rest/sessions/ds_session_manager.h>

#include <mutex>

namespace ostrel::app {

THostFacts THostFacts::OfThisProcess() {
    THostFacts facts;
    facts.hostIsHttpd = platform::HostIsHttpd();
    return facts;
}

TOstrelHelperLibrary::TOstrelHelperLibrary(THostFacts host)
    : poolMode_(host.Win32Platform == THostFacts::VER_PLATFORM_WIN32_NT && !host.hostIsHttpd),
      numberOfThreads_(web::TISAPIThreadPool::DefaultNumberOfThreads) {
    // The platform's own set-up: the scheduler first, as the session manager uses it.
    platform::LoadCodePages();
    rest::TDBXScheduler::Create();
    rest::TDSSessionManager::Create();
    application_ = std::make_shared<web::TISAPIApplication>();
    // Uploads (in MobileLog/<session>) and the proxy script are written to
    // temporaries first; a crash of an earlier process may have left some.
    platform::RemoveStaleTemporariesBelow(platform::ModuleFolder(), 2);
    // Resumable uploads that their clients abandon expire.
    ScheduleResumableUploadExpiry(*rest::TDBXScheduler::Instance(), ResumableUploadStore(platform::ModuleFolder()));

    // The library's start-up, in this order.
    platform::CoInitFlags = platform::COINIT_MULTITHREADED;
    application_->Initialize();
    // The host's answers are in once it has been met, before any request.
    auto uploadSettings = std::make_shared<TResumableUploadSettings>();
    application_->HostSettingNames.assign(TResumableUploadSettings::Names().begin(),
                                          TResumableUploadSettings::Names().end());
    application_->OnHostMet = [uploadSettings, &application = *application_] {
        *uploadSettings =
            TResumableUploadSettings::From([&](std::string_view name) { return application.HostSetting(name); });
    };
    application_->SetWebModuleClass([uploadSettings] { return NewWebModule1(*uploadSettings); });
    application_->OnTerminate = &TerminateThreads;
    // For the host's figures; once the sessions are released there are none.
    application_->OnCountSessions = []() -> std::uint64_t {
        const std::shared_ptr<rest::TDSSessionManager> sessions = rest::TDSSessionManager::Instance();
        return sessions ? sessions->RESTSessions().Count() : 0;
    };
    application_->Run();
}

TOstrelHelperLibrary::~TOstrelHelperLibrary() {
    // The workers use the application: each holds it until it ends, so a
    // worker still busy after the pool's stop time-out never meets a freed
    // one (and the pool keeps the library loaded for it). The unload holds
    // the loader, which a request may need (to load a code page module,
    // say): requests still queued are ended unprocessed, and only those
    // already in a worker are waited for.
    std::unique_ptr<web::TISAPIThreadPool> pool;
    {
        std::unique_lock lock(poolLock_);
        if (pool_)
            pool_->DiscardQueued();
        pool = std::move(pool_);
    }
    pool.reset();
    try {
        application_->RequestHandler().FreeModules();
    } catch (...) {
        // An error while freeing the application is swallowed.
    }
    application_.reset();
    // Only what termination did not release yet: Release does nothing twice.
    try {
        rest::TDSSessionManager::Release();
    } catch (...) {
    }
    rest::TDBXScheduler::Release();
    platform::ReleaseCodePages();
}

BOOL TOstrelHelperLibrary::GetExtensionVersion(HSE_VERSION_INFO *info) noexcept {
    if (poolMode_) {
        try {
            std::unique_lock lock(poolLock_);
            if (!pool_)
                pool_ = std::make_unique<web::TISAPIThreadPool>(application_, false, numberOfThreads_);
        } catch (...) {
            return FALSE;
        }
    }
    return info && application_->GetExtensionVersion(*info) ? TRUE : FALSE;
}

DWORD TOstrelHelperLibrary::HttpExtensionProc(EXTENSION_CONTROL_BLOCK *ecb) noexcept {
    // A block smaller than the one this library knows would be read past its end.
    if (!ecb || ecb->cbSize < sizeof(EXTENSION_CONTROL_BLOCK))
        return HSE_STATUS_ERROR;
    try {
        {
            std::shared_lock lock(poolLock_);
            if (pool_)
                return pool_->HttpExtensionProc(*ecb);
        }
        web::TRequestGate::TTicket ticket = application_->Requests().TryEnter();
        if (!ticket)
            return HSE_STATUS_ERROR;
        return application_->HttpExtensionProc(*ecb);
    } catch (...) {
        return HSE_STATUS_ERROR;
    }
}

BOOL TOstrelHelperLibrary::TerminateExtension(DWORD) noexcept {
    // A request still queued must not reach what the hook releases: new
    // requests are refused from here on, and those already accepted finish
    // before the hook runs.
    try {
        application_->Requests().CloseAndDrain(DrainTimeout);
    } catch (...) {
    }
    try {
        application_->Terminate();
    } catch (...) {
        // The workers are stopped all the same.
    }
    std::unique_ptr<web::TISAPIThreadPool> pool;
    {
        std::unique_lock lock(poolLock_);
        pool = std::move(pool_);
    }
    pool.reset();
    return TRUE;
}

bool TOstrelHelperLibrary::HasThreadPool() const {
    std::shared_lock lock(poolLock_);
    return pool_ != nullptr;
}

bool TOstrelHelperLibrary::ThreadPoolRunning() const {
    std::shared_lock lock(poolLock_);
    return pool_ && pool_->Running();
}

std::size_t TOstrelHelperLibrary::ThreadPoolWorkers() const {
    std::shared_lock lock(poolLock_);
    return pool_ ? pool_->WorkerCount() : 0;
}

} // namespace ostrel::app
