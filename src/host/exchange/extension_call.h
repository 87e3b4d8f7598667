#pragma once
// One exchange as the extension sees it: the object whose address is the
// ECB's ConnID. It owns the ECB and the strings the ECB points to, and
// implements the callbacks over the exchange alone: the request's server
// variables, the body from its body source, the reply through its sink. The
// callbacks may come from any thread; those that do I/O do it on the
// calling thread, one at a time.
//
// A call ends when HttpExtensionProc has returned and, if it returned
// HSE_STATUS_PENDING, the extension has sent HSE_REQ_DONE_WITH_SESSION;
// the sink is told once, and the object stays alive until then even when
// the client has gone (its I/O calls just fail).

#include "exchange/call_placement.h"
#include "exchange/cut_short_bodies.h"
#include "exchange/exchange.h"
#include "exchange/reply_head.h"
#include "ops/metrics.h"
#include "ops/session_count.h"
#include "ops/upload_failure_log.h"
#include "threads/server_threads.h"
#include "threads/thread_identity.h"

#include <isapi.h>

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ostrel::host {

struct CallEnvironment {
    PFN_HTTPEXTENSIONPROC httpExtensionProc = nullptr;
    std::optional<RequestIdentity> identity;
    CallPlacement *placement = nullptr;                   // told when an inline call works on its thread
    Metrics *metrics = nullptr;                           // told while the extension holds a request untouched
    ExtensionSessionCount *sessionCount = nullptr;        // takes the extension's offer to count its sessions
    CutShortBodies *cutShortBodies = nullptr;             // told when the extension takes bodies cut short
    bool durableUploads = true;                           // HSE_REQ_OSTREL_DURABLE_UPLOADS
    const ExtensionSettings *extensionSettings = nullptr; // HSE_REQ_OSTREL_EXTENSION_SETTING
    const UploadFailureLog *uploadFailures = nullptr;     // told of each upload the extension did not store
};

class ExtensionCall final : public ServerJob {
public:
    explicit ExtensionCall(const CallEnvironment &environment);
    ExtensionCall(const ExtensionCall &) = delete;
    ExtensionCall &operator=(const ExtensionCall &) = delete;

    // On the protocol's network thread, before the call is submitted, with
    // the request and its body complete (Prepare adds the body's length to
    // the request). The exchange must stay as it is until the call has ended.
    void Prepare(Exchange &exchange);
    void RunOnServerThread() noexcept override;
    // On the protocol's network thread, right after Prepare.
    void RunInline() noexcept;

    // Once the call has ended, for the protocol: what it did, and what it
    // left to send when outcome.headPending (the head, and a redirect's body).
    const CallOutcome &Outcome() const noexcept { return outcome_; }
    const ReplyHead &Head() const noexcept { return head_; }
    std::string_view PendingBody() const noexcept { return redirectBody_; }

    EXTENSION_CONTROL_BLOCK &Ecb() noexcept { return ecb_; }

private:
    static ExtensionCall *FromHandle(HCONN handle) noexcept;
    static BOOL GetServerVariableThunk(HCONN, char *, void *, DWORD *);
    static BOOL WriteClientThunk(HCONN, void *, DWORD *, DWORD);
    static BOOL ReadClientThunk(HCONN, void *, DWORD *);
    static BOOL ServerSupportFunctionThunk(HCONN, DWORD, void *, DWORD *, DWORD *);

    BOOL GetServerVariable(const char *name, void *buffer, DWORD *size);
    BOOL WriteClient(const void *data, DWORD *bytes);
    BOOL ReadClient(void *buffer, DWORD *size);
    BOOL SendResponseHeader(const char *statusText, const char *headerBlock);
    BOOL SendRedirect(const char *url);
    BOOL OfferSessionCount(const OSTREL_SESSION_COUNT *offer) noexcept;
    BOOL LendBody(OSTREL_LENT_BODY *lent);
    BOOL TellDurableUploads(BOOL *durable) const noexcept;
    BOOL TellExtensionSetting(OSTREL_EXTENSION_SETTING *setting) const noexcept;
    BOOL TakeCutShortBodies() const noexcept;
    BOOL BodyCutShort() const noexcept;
    BOOL ReportUpload(const OSTREL_UPLOAD *upload) noexcept;
    void AdoptHead(); // with ioMutex_ held
    // Calls HttpExtensionProc on this thread and tells the placement what it saw.
    DWORD CallProc(bool inlineCall) noexcept;
    void NoteCallingThreadIo() noexcept;
    void ProcReturned(DWORD status) noexcept;
    void DoneWithSession() noexcept;
    // A pending request that no other thread of the extension has touched
    // yet waits in the extension's queue.
    void NoteTakenUp() noexcept;

    // Marks the object while a call is under way, from Prepare until the call
    // has ended: the object is reused for every request on its connection,
    // and a handle kept from an ended call must fail the check.
    static constexpr std::uint32_t kAlive = 0x0571e1ca;
    static constexpr std::uint32_t kIdle = 0;
    void Finish() noexcept; // with stateMutex_ held

    std::atomic<std::uint32_t> magic_{kIdle};
    const CallEnvironment &environment_;
    Exchange *exchange_ = nullptr;
    EXTENSION_CONTROL_BLOCK ecb_{};

    std::string method_, query_, pathInfo_, pathTranslated_, contentType_;
    unsigned char *wholeBody_ = nullptr; // until lent or read

    // The thread that calls HttpExtensionProc: set before the call and kept
    // until the next Prepare, so that other threads may read it meanwhile.
    std::thread::id callingThread_;
    bool callingThreadIo_ = false; // by the calling thread only

    std::mutex ioMutex_; // one I/O call at a time, in the order they come
    ReplyHead head_;
    std::string redirectBody_;
    bool redirected_ = false;

    std::mutex stateMutex_;
    CallOutcome outcome_;
    bool procReturned_ = false;
    bool pending_ = false;
    bool doneCalled_ = false;
    bool finished_ = false;
    std::atomic<bool> uploadReported_{false};

    enum QueueState : int { kNotQueued, kQueued, kTakenUp };
    std::atomic<int> queueState_{kNotQueued};
};

} // namespace ostrel::host
