#pragma once
// One request as the extension sees it: the object whose address is the
// ECB's ConnID. It owns the ECB and the strings the ECB points to, and
// implements the callbacks. The callbacks may come from any thread; those
// that do I/O do it on the calling thread through the connection, which
// lends its socket to the call until the call has ended.
//
// A call ends when HttpExtensionProc has returned and, if it returned
// HSE_STATUS_PENDING, the extension has sent HSE_REQ_DONE_WITH_SESSION;
// the connection is told once, and the object stays alive until then even
// when the client has gone (its I/O calls just fail).

#include "exchange/call_placement.h"
#include "exchange/reply_head.h"
#include "exchange/server_variables.h"
#include "ops/metrics.h"
#include "ops/session_count.h"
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

// What a call needs of its connection. The I/O runs on the calling thread
// and blocks it until done or failed (within the body deadlines); one at a
// time, never after CallFinished.
class CallTransport {
public:
    // Writes head (may be empty), then size bytes of data.
    virtual boost::system::error_code Write(std::string_view head, const void *data, std::size_t size) = 0;
    // Reads between 1 and size body bytes from the connection.
    virtual boost::system::error_code Read(void *data, std::size_t size, std::size_t &got) = 0;
    // The call has ended; the outcome may be read from now on.
    virtual void CallFinished() = 0;

protected:
    ~CallTransport() = default;
};

struct CallEnvironment {
    PFN_HTTPEXTENSIONPROC httpExtensionProc = nullptr;
    std::optional<RequestIdentity> identity;
    CallPlacement *placement = nullptr;            // told when an inline call works on its thread
    Metrics *metrics = nullptr;                    // told while the extension holds a request untouched
    ExtensionSessionCount *sessionCount = nullptr; // takes the extension's offer to count its sessions
    bool durableUploads = true;                    // HSE_REQ_OSTREL_DURABLE_UPLOADS
};

struct CallSetup {
    RequestFacts facts;
    unsigned char *preload = nullptr; // handed in lpbData
    std::size_t preloadSize = 0;
    const unsigned char *bufferedRest = nullptr; // more body already in memory, given out by ReadClient
    std::size_t bufferedRestSize = 0;
    std::uint64_t connectionBodyBytes = 0; // body still to come from the connection
    std::uint64_t totalBytes = 0;
    // The whole body in one piece, for HSE_REQ_OSTREL_LEND_BODY: totalBytes
    // bytes, then a zero byte and 16 bytes in all that may be written.
    unsigned char *wholeBody = nullptr;
    ReplyFraming framing;
};

struct CallOutcome {
    bool replyStarted = false; // the extension sent a head, a redirect, or body
    bool headPending = false;  // PendingHead() still has to be written
    bool keepAlive = false;
    bool broken = false; // the connection failed during the call
    unsigned status = 0;
    std::optional<std::uint64_t> contentLength; // as the reply announced it
    bool bodiless = false;                      // the reply carries no body
    std::uint64_t bodyBytes = 0;
    std::uint64_t connectionBodyLeft = 0;

    // Whether the reply leaves the connection fit for another request (the
    // connection still has to skip what the extension left of the body).
    bool AllowsKeepAlive() const noexcept {
        return keepAlive && !broken && (bodiless || (contentLength && *contentLength == bodyBytes));
    }
};

class ExtensionCall final : public ServerJob {
public:
    ExtensionCall(CallTransport &transport, const CallEnvironment &environment);
    ExtensionCall(const ExtensionCall &) = delete;
    ExtensionCall &operator=(const ExtensionCall &) = delete;

    // On the connection, before the call is submitted. Text in setup.facts
    // must stay valid until the call has finished.
    void Prepare(const CallSetup &setup);
    void RunOnServerThread() noexcept override;
    // On the connection's network thread, right after Prepare.
    void RunInline() noexcept;

    // After CallFinished, on the connection.
    const CallOutcome &Outcome() const noexcept { return outcome_; }
    std::string_view PendingHead() const noexcept { return head_; }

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
    CallTransport &transport_;
    const CallEnvironment &environment_;
    EXTENSION_CONTROL_BLOCK ecb_{};

    RequestFacts facts_;
    ReplyFraming framing_;
    std::string method_, query_, pathInfo_, pathTranslated_, contentType_;
    const unsigned char *bufferedRest_ = nullptr;
    std::size_t bufferedRestLeft_ = 0;
    unsigned char *wholeBody_ = nullptr; // until lent or read
    std::uint64_t wholeBodySize_ = 0;

    // The thread that calls HttpExtensionProc: set before the call and kept
    // until the next Prepare, so that other threads may read it meanwhile.
    std::thread::id callingThread_;
    bool callingThreadIo_ = false; // by the calling thread only

    std::mutex ioMutex_; // one I/O call at a time, in the order they come
    std::string head_;
    ReplyHeadInfo headInfo_;
    bool redirected_ = false;

    std::mutex stateMutex_;
    CallOutcome outcome_;
    bool procReturned_ = false;
    bool pending_ = false;
    bool doneCalled_ = false;
    bool finished_ = false;

    enum QueueState : int { kNotQueued, kQueued, kTakenUp };
    std::atomic<int> queueState_{kNotQueued};
};

} // namespace ostrel::host
