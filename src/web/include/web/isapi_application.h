#pragma once
// The one web application of the extension library: the request handler
// with its module pool, the termination hook, and the processing of one
// request on the calling thread, with the boundary error reply for errors
// that escape the request handler.

#include <isapi.h>

#include "web/web_request_handler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::web {

// The termination hook: a procedure without arguments.
using TISAPITerminateProc = std::function<void()>;

// Admits requests until it is closed; closing waits for the admitted ones to
// leave. Termination closes it so that no request reaches what the
// termination hook releases.
class TRequestGate {
public:
    // An admitted request; it leaves when the ticket goes. Empty when refused.
    class TTicket {
    public:
        TTicket() noexcept = default;
        TTicket(TTicket &&other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        TTicket &operator=(TTicket &&other) noexcept;
        TTicket(const TTicket &) = delete;
        TTicket &operator=(const TTicket &) = delete;
        ~TTicket() { Leave(); }
        explicit operator bool() const noexcept { return gate_ != nullptr; }

    private:
        friend class TRequestGate;
        explicit TTicket(TRequestGate &gate) noexcept : gate_(&gate) {}
        void Leave() noexcept;
        TRequestGate *gate_ = nullptr; // the application's gate outlives its tickets
    };

    TRequestGate() = default;
    TRequestGate(const TRequestGate &) = delete;
    TRequestGate &operator=(const TRequestGate &) = delete;

    TTicket TryEnter();
    // Admits nothing more and waits up to `timeout` for every admitted request
    // to leave; false when some are still inside.
    bool CloseAndDrain(std::chrono::milliseconds timeout);
    bool Closed() const;
    std::size_t Inside() const;

private:
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
    void LeaveOne() noexcept;

    // The closed bit and the count of admitted requests in one word, so that
    // entering and leaving take no lock; only the drain waits on the mutex.
    std::atomic<std::uint64_t> state_{0};
    std::mutex mutex_;
    std::condition_variable left_;
};

class TISAPIApplication {
public:
    // The extension file name is the loaded library's full path.
    TISAPIApplication();
    // Frees every cached web module instance.
    ~TISAPIApplication();
    TISAPIApplication(const TISAPIApplication &) = delete;
    TISAPIApplication &operator=(const TISAPIApplication &) = delete;

    // No further work in a library.
    void Initialize() {}
    // Returns at once: from here on the application only answers calls.
    void Run() {}

    const TWebModuleClass &WebModuleClass() const noexcept { return requestHandler_.WebModuleClass; }
    void SetWebModuleClass(TWebModuleClass moduleClass) { requestHandler_.WebModuleClass = std::move(moduleClass); }
    TISAPITerminateProc OnTerminate;
    // Counts the sessions the application keeps open, for a host that asks
    // (offered to it once, on the first request); when unset the host is
    // not told. Called on a thread of the host's; set before any request.
    std::function<std::uint64_t()> OnCountSessions;
    std::u16string Title;
    // The names of the application's own settings, asked of the host on the
    // first request (HSE_REQ_OSTREL_EXTENSION_SETTING); set before any request.
    std::vector<std::string> HostSettingNames;
    // What the host gave for one of HostSettingNames; none when it gave none
    // or was not asked yet. The first request asks before any request is
    // handled and nothing writes the answers afterwards, so a request's
    // thread may read them.
    std::optional<std::string> HostSetting(std::string_view name) const;
    // Called on the first request once the host has been asked, before any
    // request is handled; set before any request.
    std::function<void()> OnHostMet;
    const std::string &ExtensionFileName() const noexcept { return requestHandler_.ExtensionFileName; }

    TWebRequestHandler &RequestHandler() noexcept { return requestHandler_; }
    TRequestGate &Requests() noexcept { return requests_; }

    // Fills `info`: version 2.0 and the title in the system ANSI code page,
    // cut to fit. False when filling failed.
    bool GetExtensionVersion(HSE_VERSION_INFO &info) const noexcept;
    // Processes one request on the calling thread: HSE_STATUS_SUCCESS when the
    // request handler handled it, HSE_STATUS_ERROR when it did not or when an
    // error escaped (answered with the boundary error reply). The first
    // request also offers the host the session count (OnCountSessions), asks
    // it how uploads are to be stored (platform::SetUploadDurability) and for
    // the settings named in HostSettingNames, while any other request waits.
    DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK &ecb) noexcept;
    // Runs the termination hook, if set; its errors pass to the caller.
    void Terminate();
    // True once Terminate has begun.
    bool Terminated() const noexcept { return terminated_; }

private:
    // What the extension and ostrel-host tell each other, on the first request.
    void MeetHost(EXTENSION_CONTROL_BLOCK &ecb) noexcept;
    static BOOL CountSessions(void *application, std::uint64_t *count) noexcept;

    TWebRequestHandler requestHandler_;
    TRequestGate requests_;
    std::atomic<bool> terminated_{false};
    std::once_flag hostMet_;
    std::map<std::string, std::string, std::less<>> hostSettings_;
};

} // namespace ostrel::web
