/*
 * Runs one request through the extension's HttpExtensionProc and serves the callbacks the
 * extension makes for it. Prepare fills the control block with this object as ConnID, RunInline or
 * RunOnServerThread makes the call, and the thunks turn the handle back into the object through
 * FromHandle. A call ends when the procedure returns something other than pending or, if pending,
 * once it has returned and the extension has also reported the session done, in either order; the
 * later of the two tells the reply sink. ioMutex_ guards the reply and the body, stateMutex_ the
 * ending.
 */
#include "exchange/extension_call.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ostrel::host {

ExtensionCall::ExtensionCall(const CallEnvironment &environment) : environment_(environment) {}

// Needed before each run, with the body already received, since the object serves one call after
// another and the flags of the last one are reset here. magic_ turns kAlive last and with release
// order, so that a thread that finds it alive also sees the finished control block.
void ExtensionCall::Prepare(Exchange &exchange) {
    exchange_ = &exchange;
    BodySource &body = exchange.Body();
    RequestFacts &facts = exchange.Request();
    facts.contentLength = body.Size();
    // The control block hands out zero-terminated char pointers, which a view does not promise, so
    // the call keeps its own copies. They must stay unchanged until the call has ended.
    method_.assign(facts.method);
    query_.assign(facts.query);
    pathInfo_.assign(facts.pathInfo);
    pathTranslated_.assign(facts.pathTranslated);
    contentType_.clear();
    if (facts.fields)
        LookUpHeader(*facts.fields, "Content-Type", contentType_);
    const std::size_t preloadSize = body.PreloadSize();
    unsigned char *preload = body.Preload();
    wholeBody_ = body.Whole();

    redirectBody_.clear();
    redirected_ = false;
    outcome_ = CallOutcome{};
    callingThread_ = {};
    callingThreadIo_ = false;
    procReturned_ = false;
    pending_ = false;
    doneCalled_ = false;
    finished_ = false;
    uploadReported_.store(false, std::memory_order_relaxed);
    queueState_.store(kNotQueued, std::memory_order_relaxed);

    ecb_ = EXTENSION_CONTROL_BLOCK{};
    ecb_.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
    ecb_.dwVersion = HSE_MAKE_VERSION(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    ecb_.ConnID = this;
    ecb_.dwHttpStatusCode = 200;
    ecb_.lpszMethod = method_.data();
    ecb_.lpszQueryString = query_.data();
    ecb_.lpszPathInfo = pathInfo_.data();
    ecb_.lpszPathTranslated = pathTranslated_.data();
    // A DWORD cannot hold 4 GiB or more, so a 5 GiB body shows as 4294967295. ReadClient goes by
    // what is left of the body, not by this number.
    ecb_.cbTotalBytes = static_cast<DWORD>(std::min<std::uint64_t>(body.Size(), UINT32_MAX));
    ecb_.cbAvailable = static_cast<DWORD>(preloadSize);
    ecb_.lpbData = preload;
    ecb_.lpszContentType = contentType_.data();
    ecb_.GetServerVariable = &GetServerVariableThunk;
    ecb_.WriteClient = &WriteClientThunk;
    ecb_.ReadClient = &ReadClientThunk;
    ecb_.ServerSupportFunction = &ServerSupportFunctionThunk;
    magic_.store(kAlive, std::memory_order_release);
}

DWORD ExtensionCall::CallProc(bool inlineCall) noexcept {
    callingThread_ = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    // Remains the result when the identity could not be taken on: the call then ends as an error
    // without the extension having run.
    DWORD status = HSE_STATUS_ERROR;
    {
        ImpersonationScope identity(environment_.identity);
        // Never run a request under the server's own identity by mistake.
        if (identity.Ok())
            status = environment_.httpExtensionProc(&ecb_);
    }
    // The members read from here on still belong to this call: even if the extension has already
    // reported the session done on another thread, the call cannot end before ProcReturned runs.
    if (CallPlacement *placement = environment_.placement) {
        const bool slow = std::chrono::steady_clock::now() - start > CallPlacement::kQuickReturn;
        if (status != HSE_STATUS_PENDING)
            placement->StopInline("answers requests on the calling thread");
        else if (slow && inlineCall)
            placement->NoteSlowInline();
        else if (!slow && !callingThreadIo_)
            placement->NoteHandOff();
        // A slow return on a server thread holds no connection: no proof either way.
    }
    return status;
}

void ExtensionCall::RunOnServerThread() noexcept {
    ProcReturned(CallProc(false));
}

void ExtensionCall::RunInline() noexcept {
    ProcReturned(CallProc(true));
}

void ExtensionCall::NoteCallingThreadIo() noexcept {
    // CallProc stores the id before the extension can call back. I/O on another thread is what a
    // handed-off request looks like, so it leaves no mark.
    if (callingThread_ != std::this_thread::get_id())
        return;
    callingThreadIo_ = true;
    if (environment_.placement)
        environment_.placement->StopInline("reads or writes on the calling thread");
}

void ExtensionCall::ProcReturned(DWORD status) noexcept {
    // The request counts as queued only if no other thread has touched it yet. A worker faster
    // than this return has already set kTakenUp; the exchange then fails and the request is
    // neither counted in nor out.
    int untouched = kNotQueued;
    if (status == HSE_STATUS_PENDING && environment_.metrics &&
        queueState_.compare_exchange_strong(untouched, kQueued, std::memory_order_relaxed))
        environment_.metrics->ExtensionQueued();
    bool finish = false;
    {
        // DoneWithSession decides under the same lock, so only the later of the two sees both
        // conditions met. With a pending status and no done yet, finish stays false here and
        // DoneWithSession ends the call; with any other status the call ends here.
        std::lock_guard lock(stateMutex_);
        procReturned_ = true;
        pending_ = status == HSE_STATUS_PENDING;
        finish = !finished_ && (!pending_ || doneCalled_);
        if (finish)
            Finish();
    }
    // Last touch of this object on this thread: the protocol may reuse it at once.
    if (finish)
        exchange_->Reply().CallEnded(outcome_);
}

void ExtensionCall::NoteTakenUp() noexcept {
    // The load spares a shared write on later callbacks. A callback on the calling thread proves
    // nothing, as the extension may still be about to queue the request.
    if (queueState_.load(std::memory_order_relaxed) == kTakenUp || callingThread_ == std::this_thread::get_id())
        return;
    if (queueState_.exchange(kTakenUp, std::memory_order_relaxed) == kQueued)
        environment_.metrics->ExtensionDequeued();
}

void ExtensionCall::DoneWithSession() noexcept {
    // Unlike NoteTakenUp, this also counts on the calling thread, so that ProcReturned does not
    // report a request as queued that is already over. kQueued is set only when there are metrics,
    // so the pointer needs no test.
    if (queueState_.exchange(kTakenUp, std::memory_order_relaxed) == kQueued)
        environment_.metrics->ExtensionDequeued();
    bool finish = false;
    {
        std::lock_guard lock(stateMutex_);
        doneCalled_ = true;
        // Before the procedure has returned, only doneCalled_ is recorded and ProcReturned ends
        // the call, because the calling thread still uses this object.
        finish = !finished_ && procReturned_ && pending_;
        if (finish)
            Finish();
    }
    // Done after the lock is released: CallEnded may let the protocol reuse this object, whose
    // mutex must not be held by then.
    if (finish)
        exchange_->Reply().CallEnded(outcome_);
}

// Called with stateMutex_ held. From here on FromHandle refuses the handle, until Prepare makes
// the object alive again for another request.
void ExtensionCall::Finish() noexcept {
    finished_ = true;
    magic_.store(kIdle, std::memory_order_release);
}

// The gate that the thunks pass: a null handle or a call that has ended gives nullptr, which they
// turn into FALSE. The handle is read as an object of this class, so the object must outlive the
// extension's use of it.
ExtensionCall *ExtensionCall::FromHandle(HCONN handle) noexcept {
    auto *call = static_cast<ExtensionCall *>(handle);
    if (!call || call->magic_.load(std::memory_order_acquire) != kAlive)
        return nullptr;
    call->NoteTakenUp();
    return call;
}

BOOL ExtensionCall::GetServerVariableThunk(HCONN handle, char *name, void *buffer, DWORD *size) {
    auto *call = FromHandle(handle);
    return call ? call->GetServerVariable(name, buffer, size) : FALSE;
}

BOOL ExtensionCall::WriteClientThunk(HCONN handle, void *data, DWORD *bytes, DWORD) {
    auto *call = FromHandle(handle);
    return call ? call->WriteClient(data, bytes) : FALSE;
}

BOOL ExtensionCall::ReadClientThunk(HCONN handle, void *buffer, DWORD *size) {
    auto *call = FromHandle(handle);
    return call ? call->ReadClient(buffer, size) : FALSE;
}

BOOL ExtensionCall::ServerSupportFunctionThunk(HCONN handle, DWORD request, void *buffer, DWORD *, DWORD *dataType) {
    auto *call = FromHandle(handle);
    if (!call)
        return FALSE;
    switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER:
        // By ISAPI convention this request passes the status text in the buffer and the header
        // block in the data type pointer, hence the cast.
        return call->SendResponseHeader(static_cast<const char *>(buffer), reinterpret_cast<const char *>(dataType));
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
        return call->SendRedirect(static_cast<const char *>(buffer));
    case HSE_REQ_DONE_WITH_SESSION:
        // The object may already serve the next request when this returns, so nothing of it is
        // touched afterwards.
        call->DoneWithSession();
        return TRUE;
    case HSE_REQ_OSTREL_SESSION_COUNT:
        return call->OfferSessionCount(static_cast<const OSTREL_SESSION_COUNT *>(buffer));
    case HSE_REQ_OSTREL_LEND_BODY:
        return call->LendBody(static_cast<OSTREL_LENT_BODY *>(buffer));
    case HSE_REQ_OSTREL_DURABLE_UPLOADS:
        return call->TellDurableUploads(static_cast<BOOL *>(buffer));
    case HSE_REQ_OSTREL_TAKE_CUT_SHORT_BODIES:
        return call->TakeCutShortBodies();
    case HSE_REQ_OSTREL_BODY_CUT_SHORT:
        return call->BodyCutShort();
    case HSE_REQ_OSTREL_UPLOAD:
        return call->ReportUpload(static_cast<const OSTREL_UPLOAD *>(buffer));
    case HSE_REQ_OSTREL_EXTENSION_SETTING:
        return call->TellExtensionSetting(static_cast<OSTREL_EXTENSION_SETTING *>(buffer));
    default:
        return FALSE;
    }
}

BOOL ExtensionCall::TakeCutShortBodies() const noexcept {
    if (!environment_.cutShortBodies)
        return FALSE;
    environment_.cutShortBodies->Take();
    return TRUE;
}

BOOL ExtensionCall::BodyCutShort() const noexcept {
    return exchange_->Body().End() == BodyEnd::CutShort ? TRUE : FALSE;
}

BOOL ExtensionCall::OfferSessionCount(const OSTREL_SESSION_COUNT *offer) noexcept {
    return offer && environment_.sessionCount && environment_.sessionCount->Offer(*offer) ? TRUE : FALSE;
}

BOOL ExtensionCall::TellDurableUploads(BOOL *durable) const noexcept {
    if (!durable)
        return FALSE;
    *durable = environment_.durableUploads ? TRUE : FALSE;
    return TRUE;
}

BOOL ExtensionCall::TellExtensionSetting(OSTREL_EXTENSION_SETTING *setting) const noexcept {
    if (!setting || setting->cbSize < sizeof(OSTREL_EXTENSION_SETTING) || !setting->lpszName)
        return FALSE;
    // The default iterator only fills the other branch; the test below looks at the pointer first
    // and so never compares it.
    const auto found = environment_.extensionSettings
                           ? environment_.extensionSettings->find(std::string_view(setting->lpszName))
                           : ExtensionSettings::const_iterator();
    if (!environment_.extensionSettings || found == environment_.extensionSettings->end()) {
        // Zero tells an unknown name from a buffer that is too small, which reports at least 1 for
        // the terminating zero.
        setting->cchValue = 0;
        return FALSE;
    }
    const std::string &value = found->second;
    // A value of five characters needs 6 with its zero. Without a buffer, or with a smaller one,
    // the caller gets FALSE and 6 in cchValue, and can ask again with enough room.
    const std::size_t needed = value.size() + 1;
    if (!setting->lpszValue || setting->cchValue < needed) {
        setting->cchValue = static_cast<DWORD>(needed);
        return FALSE;
    }
    std::memcpy(setting->lpszValue, value.c_str(), needed);
    setting->cchValue = static_cast<DWORD>(needed);
    return TRUE;
}

BOOL ExtensionCall::ReportUpload(const OSTREL_UPLOAD *upload) noexcept {
    // The exchange stands last, so that a null or too short report does not use up the one report
    // a call may make.
    if (!upload || upload->cbSize < sizeof(OSTREL_UPLOAD) || uploadReported_.exchange(true))
        return FALSE;
    if (environment_.metrics)
        environment_.metrics->UploadFinished(upload->fStored != FALSE);
    if (!upload->fStored && environment_.uploadFailures)
        environment_.uploadFailures->Failed(exchange_->Request().remoteAddr,
                                            upload->lpszReason ? upload->lpszReason : "no reason given");
    return TRUE;
}

BOOL ExtensionCall::LendBody(OSTREL_LENT_BODY *lent) {
    if (!lent || lent->cbSize < sizeof(OSTREL_LENT_BODY))
        return FALSE;
    std::lock_guard io(ioMutex_);
    // Null when Prepare got no single piece, when the body was lent before, or once ReadClient has
    // been asked for bytes.
    if (!wholeBody_)
        return FALSE;
    lent->lpbBody = wholeBody_;
    lent->cbBody = exchange_->Body().Size();
    // The extension has it all now, and may have written over it.
    wholeBody_ = nullptr;
    exchange_->Body().Lent();
    return TRUE;
}

BOOL ExtensionCall::GetServerVariable(const char *name, void *buffer, DWORD *size) {
    if (!name || !size)
        return FALSE;
    // One string for each thread: callbacks on several threads need no lock for it, and its
    // storage is reused from call to call.
    thread_local std::string value;
    if (!LookUpServerVariable(exchange_->Request(), name, value)) {
        *size = 0;
        return FALSE;
    }
    const std::size_t needed = value.size() + 1;
    if (!buffer || *size < needed) {
        *size = static_cast<DWORD>(needed);
        return FALSE;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = static_cast<DWORD>(needed);
    return TRUE;
}

BOOL ExtensionCall::SendResponseHeader(const char *statusText, const char *headerBlock) {
    std::lock_guard io(ioMutex_);
    if (outcome_.replyStarted)
        return FALSE;
    // When the text does not parse, replyStarted is still false, so the extension may try again
    // with another head.
    if (!ParseExtensionHead(statusText, headerBlock, exchange_->HeadRequest(), head_))
        return FALSE;
    // Nothing is sent yet. The head waits for the first WriteClient or, if none sends it, is still
    // marked pending in the outcome that CallEnded receives.
    AdoptHead();
    return TRUE;
}

void ExtensionCall::AdoptHead() {
    outcome_.replyStarted = true;
    outcome_.headPending = true;
    outcome_.status = head_.status;
    outcome_.closeAsked = head_.closeAsked;
    outcome_.contentLength = head_.contentLength;
    outcome_.bodiless = head_.bodiless;
    ecb_.dwHttpStatusCode = head_.status;
}

BOOL ExtensionCall::SendRedirect(const char *url) {
    std::lock_guard io(ioMutex_);
    // Refused before the reply is marked as started, so the extension can still send a different
    // one.
    if (outcome_.replyStarted || !url || !*url || !IsSafeHeaderValue(url))
        return FALSE;
    // The whole reply goes out once the call has ended.
    MakeHostReply(302, url, exchange_->HeadRequest(), head_, redirectBody_);
    outcome_.replyStarted = true;
    outcome_.headPending = true;
    outcome_.status = 302;
    outcome_.contentLength = head_.contentLength;
    outcome_.bodiless = head_.bodiless;
    outcome_.bodyBytes = redirectBody_.size();
    ecb_.dwHttpStatusCode = 302;
    // The reply's body is already fixed and counted, so WriteClient must add nothing to it.
    redirected_ = true;
    return TRUE;
}

BOOL ExtensionCall::WriteClient(const void *data, DWORD *bytes) {
    if (!bytes || (!data && *bytes))
        return FALSE;
    std::lock_guard io(ioMutex_);
    if (redirected_ || outcome_.broken)
        return FALSE;
    if (!outcome_.replyStarted) {
        // Body without a head: answer "200 OK" with no length, ended by closing.
        ParseExtensionHead(nullptr, nullptr, exchange_->HeadRequest(), head_);
        AdoptHead();
    }
    const std::size_t asked = *bytes;
    // The count is left as asked, so the extension takes its bytes as written.
    if (outcome_.bodiless)
        return TRUE; // HEAD, 204 and 304 carry no body, whatever the extension writes
    std::size_t allowed = asked;
    bool overflow = false;
    if (outcome_.contentLength) {
        // The inner min keeps the unsigned subtraction from wrapping. With 100 bytes announced and
        // 90 sent, room is 10: a write of 25 sends 10, marks the reply as cut and returns FALSE
        // with 10 in the count.
        const std::uint64_t room = *outcome_.contentLength - std::min(*outcome_.contentLength, outcome_.bodyBytes);
        if (asked > room) {
            // More than announced would corrupt the next response: cut and close.
            allowed = static_cast<std::size_t>(room);
            overflow = true;
            outcome_.cut = true;
        }
    }
    const ReplyHead *head = outcome_.headPending ? &head_ : nullptr;
    // An empty write with the head still pending goes on, and sends the head alone.
    if (allowed == 0 && !head) {
        *bytes = 0;
        return overflow ? FALSE : TRUE;
    }
    // Noted only past the early returns, so a write that sends nothing does not move calls off the
    // network threads.
    NoteCallingThreadIo();
    // The head goes out with the first body bytes, in one system call.
    const SendPiece piece{data, allowed};
    const boost::system::error_code ec = exchange_->Reply().Send(head, std::span(&piece, 1));
    // Cleared even when sending failed, as part of the head may be out and it must not go twice.
    outcome_.headPending = false;
    if (ec) {
        outcome_.broken = true;
        *bytes = 0;
        return FALSE;
    }
    outcome_.bodyBytes += allowed;
    *bytes = static_cast<DWORD>(allowed);
    return overflow ? FALSE : TRUE;
}

BOOL ExtensionCall::ReadClient(void *buffer, DWORD *size) {
    if (!size || (!buffer && *size))
        return FALSE;
    std::lock_guard io(ioMutex_);
    const std::size_t wanted = *size;
    // Asking for nothing leaves wholeBody_ alone, so the body can still be lent afterwards.
    if (wanted == 0)
        return TRUE;
    wholeBody_ = nullptr; // lent only before the first read
    BodySource &body = exchange_->Body();
    // Tested before broken, so the end of the body is reported as success with 0 bytes even after
    // a failed write.
    if (body.Left() == 0) {
        *size = 0; // the whole body has been read
        return TRUE;
    }
    if (outcome_.broken) {
        *size = 0;
        return FALSE;
    }
    NoteCallingThreadIo();
    std::size_t n = 0;
    const boost::system::error_code ec = body.Read(buffer, wanted, n);
    // Bytes were still left, so an empty read is a failure and not the end. Setting broken makes
    // later writes fail too.
    if (ec || n == 0) {
        outcome_.broken = true;
        *size = 0;
        return FALSE;
    }
    *size = static_cast<DWORD>(n);
    return TRUE;
}

} // namespace ostrel::host
