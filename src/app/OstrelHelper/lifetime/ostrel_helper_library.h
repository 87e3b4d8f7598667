#pragma once
// The extension library's life from load to unload: what is built when it is
// loaded, what its three exports do, and what is released when it goes.

#include <isapi.h>
#include <web/isapi_application.h>
#include <web/isapi_thread_pool.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>

namespace ostrel::app {

// Facts about the host, fixed while the library loads.
struct THostFacts {
    static constexpr int VER_PLATFORM_WIN32_NT = 2;
    int Win32Platform = VER_PLATFORM_WIN32_NT;
    bool hostIsHttpd = false; // the host's executable is "httpd.exe" in any case
    static THostFacts OfThisProcess();
};

class TOstrelHelperLibrary {
public:
    // How long termination waits for the requests already accepted.
    static constexpr std::chrono::milliseconds DrainTimeout{120000};

    // Library load: the process-wide singletons, the application object, the
    // pool settings, then the library's own start-up.
    explicit TOstrelHelperLibrary(THostFacts host = THostFacts::OfThisProcess());
    // Library unload: the pool (if termination did not stop it; queued
    // requests are then ended unprocessed), then the application with its
    // module instances (a worker the pool let go after its stop time-out
    // still holds them, and frees them when it ends), then whichever
    // singleton is still set. Nothing is released twice.
    ~TOstrelHelperLibrary();
    TOstrelHelperLibrary(const TOstrelHelperLibrary &) = delete;
    TOstrelHelperLibrary &operator=(const TOstrelHelperLibrary &) = delete;

    BOOL GetExtensionVersion(HSE_VERSION_INFO *info) noexcept;
    DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK *ecb) noexcept;
    // dwFlags is not examined.
    BOOL TerminateExtension(DWORD dwFlags) noexcept;

    web::TISAPIApplication &Application() noexcept { return *application_; }
    bool PoolMode() const noexcept { return poolMode_; }
    std::uint8_t NumberOfThreads() const noexcept { return numberOfThreads_; }
    // Whether the worker pool object exists (created by GetExtensionVersion in
    // pool mode, gone after TerminateExtension), and its state for checks.
    bool HasThreadPool() const;
    bool ThreadPoolRunning() const;
    std::size_t ThreadPoolWorkers() const;

private:
    bool poolMode_;
    std::uint8_t numberOfThreads_;
    std::shared_ptr<web::TISAPIApplication> application_; // shared with the pool's workers
    // The pool is read by every request and replaced only by termination.
    mutable std::shared_mutex poolLock_;
    std::unique_ptr<web::TISAPIThreadPool> pool_;
};

} // namespace ostrel::app
