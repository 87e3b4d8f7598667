#include "exchange/extension_call.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ostrel::host {

ExtensionCall::ExtensionCall(CallTransport &transport, const CallEnvironment &environment)
    : transport_(transport), environment_(environment) {}

void ExtensionCall::Prepare(const CallSetup &setup) {
    facts_ = setup.facts;
    framing_ = setup.framing;
    method_.assign(facts_.method);
    query_.assign(facts_.query);
    pathInfo_.assign(facts_.pathInfo);
    pathTranslated_.assign(facts_.pathTranslated);
    contentType_.clear();
    if (facts_.fields)
        LookUpHeader(*facts_.fields, "Content-Type", contentType_);
    bufferedRest_ = setup.bufferedRest;
    bufferedRestLeft_ = setup.bufferedRestSize;
    wholeBody_ = setup.wholeBody;
    wholeBodySize_ = setup.totalBytes;

    head_.clear();
    headInfo_ = ReplyHeadInfo{};
    redirected_ = false;
    outcome_ = CallOutcome{};
    outcome_.connectionBodyLeft = setup.connectionBodyBytes;
    callingThread_ = {};
    callingThreadIo_ = false;
    procReturned_ = false;
    pending_ = false;
    doneCalled_ = false;
    finished_ = false;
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
    ecb_.cbTotalBytes = static_cast<DWORD>(std::min<std::uint64_t>(setup.totalBytes, UINT32_MAX));
    ecb_.cbAvailable = static_cast<DWORD>(setup.preloadSize);
    ecb_.lpbData = setup.preload;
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
    DWORD status = HSE_STATUS_ERROR;
    {
        ImpersonationScope identity(environment_.identity);
        // Never run a request under the server's own identity by mistake.
        if (identity.Ok())
            status = environment_.httpExtensionProc(&ecb_);
    }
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
    if (callingThread_ != std::this_thread::get_id())
        return;
    callingThreadIo_ = true;
    if (environment_.placement)
        environment_.placement->StopInline("reads or writes on the calling thread");
}

void ExtensionCall::ProcReturned(DWORD status) noexcept {
    int untouched = kNotQueued;
    if (status == HSE_STATUS_PENDING && environment_.metrics &&
        queueState_.compare_exchange_strong(untouched, kQueued, std::memory_order_relaxed))
        environment_.metrics->ExtensionQueued();
    bool finish = false;
    {
        std::lock_guard lock(stateMutex_);
        procReturned_ = true;
        pending_ = status == HSE_STATUS_PENDING;
        finish = !finished_ && (!pending_ || doneCalled_);
        if (finish)
            Finish();
    }
    // Last touch of this object on this thread: the connection may reuse it at once.
    if (finish)
        transport_.CallFinished();
}

void ExtensionCall::NoteTakenUp() noexcept {
    if (queueState_.load(std::memory_order_relaxed) == kTakenUp || callingThread_ == std::this_thread::get_id())
        return;
    if (queueState_.exchange(kTakenUp, std::memory_order_relaxed) == kQueued)
        environment_.metrics->ExtensionDequeued();
}

void ExtensionCall::DoneWithSession() noexcept {
    if (queueState_.exchange(kTakenUp, std::memory_order_relaxed) == kQueued)
        environment_.metrics->ExtensionDequeued();
    bool finish = false;
    {
        std::lock_guard lock(stateMutex_);
        doneCalled_ = true;
        finish = !finished_ && procReturned_ && pending_;
        if (finish)
            Finish();
    }
    if (finish)
        transport_.CallFinished();
}

void ExtensionCall::Finish() noexcept {
    finished_ = true;
    magic_.store(kIdle, std::memory_order_release);
}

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
        return call->SendResponseHeader(static_cast<const char *>(buffer), reinterpret_cast<const char *>(dataType));
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
        return call->SendRedirect(static_cast<const char *>(buffer));
    case HSE_REQ_DONE_WITH_SESSION:
        call->DoneWithSession();
        return TRUE;
    case HSE_REQ_OSTREL_SESSION_COUNT:
        return call->OfferSessionCount(static_cast<const OSTREL_SESSION_COUNT *>(buffer));
    case HSE_REQ_OSTREL_LEND_BODY:
        return call->LendBody(static_cast<OSTREL_LENT_BODY *>(buffer));
    case HSE_REQ_OSTREL_DURABLE_UPLOADS:
        return call->TellDurableUploads(static_cast<BOOL *>(buffer));
    default:
        return FALSE;
    }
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

BOOL ExtensionCall::LendBody(OSTREL_LENT_BODY *lent) {
    if (!lent || lent->cbSize < sizeof(OSTREL_LENT_BODY))
        return FALSE;
    std::lock_guard io(ioMutex_);
    if (!wholeBody_)
        return FALSE;
    lent->lpbBody = wholeBody_;
    lent->cbBody = wholeBodySize_;
    // The extension has it all now, and may have written over it.
    wholeBody_ = nullptr;
    bufferedRestLeft_ = 0;
    outcome_.connectionBodyLeft = 0;
    return TRUE;
}

BOOL ExtensionCall::GetServerVariable(const char *name, void *buffer, DWORD *size) {
    if (!name || !size)
        return FALSE;
    thread_local std::string value;
    if (!LookUpServerVariable(facts_, name, value)) {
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
    if (!ComposeExtensionHead(statusText, headerBlock, framing_, head_, headInfo_))
        return FALSE;
    AdoptHead();
    return TRUE;
}

void ExtensionCall::AdoptHead() {
    outcome_.replyStarted = true;
    outcome_.headPending = true;
    outcome_.status = headInfo_.status;
    outcome_.keepAlive = headInfo_.keepAlive;
    outcome_.contentLength = headInfo_.contentLength;
    outcome_.bodiless = headInfo_.bodiless;
    ecb_.dwHttpStatusCode = headInfo_.status;
}

BOOL ExtensionCall::SendRedirect(const char *url) {
    std::lock_guard io(ioMutex_);
    if (outcome_.replyStarted || !url || !*url || !IsSafeHeaderValue(url))
        return FALSE;
    // The whole reply goes out as one piece once the call has ended.
    outcome_.bodyBytes = ComposeHostReply(302, framing_, framing_.clientKeepAlive, url, head_);
    outcome_.replyStarted = true;
    outcome_.headPending = true;
    outcome_.status = 302;
    outcome_.keepAlive = framing_.clientKeepAlive;
    outcome_.bodiless = true; // complete as it stands
    ecb_.dwHttpStatusCode = 302;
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
        ComposeExtensionHead(nullptr, nullptr, framing_, head_, headInfo_);
        AdoptHead();
    }
    const std::size_t asked = *bytes;
    if (headInfo_.bodiless)
        return TRUE; // HEAD, 204 and 304 carry no body, whatever the extension writes
    std::size_t allowed = asked;
    bool overflow = false;
    if (headInfo_.contentLength) {
        const std::uint64_t room = *headInfo_.contentLength - std::min(*headInfo_.contentLength, outcome_.bodyBytes);
        if (asked > room) {
            // More than announced would corrupt the next response: cut and close.
            allowed = static_cast<std::size_t>(room);
            overflow = true;
            outcome_.keepAlive = false;
        }
    }
    const std::string_view head = outcome_.headPending ? std::string_view(head_) : std::string_view();
    if (allowed == 0 && head.empty()) {
        *bytes = 0;
        return overflow ? FALSE : TRUE;
    }
    NoteCallingThreadIo();
    // The head goes out with the first body bytes, in one system call.
    const boost::system::error_code ec = transport_.Write(head, data, allowed);
    outcome_.headPending = false;
    if (ec) {
        outcome_.broken = true;
        outcome_.keepAlive = false;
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
    if (wanted == 0)
        return TRUE;
    wholeBody_ = nullptr; // lent only before the first read
    if (bufferedRestLeft_ > 0) {
        const std::size_t n = std::min(wanted, bufferedRestLeft_);
        std::memcpy(buffer, bufferedRest_, n);
        bufferedRest_ += n;
        bufferedRestLeft_ -= n;
        *size = static_cast<DWORD>(n);
        return TRUE;
    }
    if (outcome_.connectionBodyLeft == 0) {
        *size = 0; // the whole body has been read
        return TRUE;
    }
    if (outcome_.broken) {
        *size = 0;
        return FALSE;
    }
    NoteCallingThreadIo();
    std::size_t n = 0;
    const boost::system::error_code ec = transport_.Read(
        buffer, static_cast<std::size_t>(std::min<std::uint64_t>(wanted, outcome_.connectionBodyLeft)), n);
    if (ec || n == 0) {
        outcome_.broken = true;
        outcome_.keepAlive = false;
        *size = 0;
        return FALSE;
    }
    outcome_.connectionBodyLeft -= n;
    *size = static_cast<DWORD>(n);
    return TRUE;
}

} // namespace ostrel::host
