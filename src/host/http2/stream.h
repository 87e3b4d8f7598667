#pragma once
// One stream of an HTTP/2 connection: one request and what becomes of it
// (a call of the extension, or the server's own reply), from its header
// block to the last byte of its reply, and past the stream's close while
// its call still runs, since the call holds it until it ends. The session
// drives it on the network thread; its reply is the one part that a call's
// thread touches (Http2StreamReply states how).

#include "config/settings.h"
#include "exchange/exchange.h"
#include "exchange/extension_call.h"
#include "exchange/reply_head.h"
#include "exchange/send_pace.h"
#include "http2/call_news.h"
#include "http2/reply_fields.h"
#include "http2/request_head.h"
#include "http2/stream_reply.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ostrel::host {

class Http2Stream {
public:
    using Clock = std::chrono::steady_clock;

    enum class Stage : std::uint8_t {
        Head,    // its header block is arriving
        Body,    // its body is arriving
        Waiting, // received whole, waiting for a call of its connection's
        Call,    // its call runs; what it writes goes out meanwhile
        Reply,   // the call has ended, or the server answers: the rest goes out
        Done,    // the reply is out, or the stream ended under it
    };
    static constexpr std::size_t kStages = 6;

    Http2Stream(std::int32_t id, const Settings &settings, const ExchangeServices &services, WaitPlaces &waits,
                CallNews &news, std::thread::id networkThread);
    Http2Stream(const Http2Stream &) = delete;
    Http2Stream &operator=(const Http2Stream &) = delete;

    std::int32_t Id() const noexcept { return id_; }
    Http2RequestHead &Head() noexcept { return head_; }
    Exchange &Request() noexcept { return exchange_; }
    Http2StreamReply &Reply() noexcept { return reply_; }

    // --- the body
    // The body about to arrive, once the head is whole.
    void ExpectBody(Clock::time_point now);
    // Bytes of it; 0, or the status to refuse the request with (413 past
    // the limit, 500 when no memory can be had, 503 past the temporary
    // disk's budget).
    unsigned TakeBody(const std::uint8_t *data, std::size_t size, Clock::time_point now);
    // When the body has waited too long for its next bytes, or come too
    // slowly over all (the body timeout, then the minimum rate).
    Clock::time_point BodyDeadline() const;

    // --- the call, on the network thread
    ExtensionCall &PrepareCall(const CallEnvironment &environment);
    ExtensionCall *Call() noexcept { return call_.get(); }
    bool CallRunning() const noexcept { return callRunning_; }
    void CallStarted() noexcept { callRunning_ = true; }
    void CallOver(const CallOutcome &outcome) noexcept {
        callRunning_ = false;
        outcome_ = outcome;
    }

    // --- the reply
    // The server's own reply (an error, the root's redirect) in place of a call's.
    const ReplyHead &OwnReply(unsigned status, std::string_view location = {});
    // Bytes to send ahead of what the call holds: a redirect's body the call left.
    void SendFirst(std::string_view bytes) { first_.assign(bytes); }
    // The header fields of a head about to be submitted.
    const Http2ReplyFields &Fields(const ReplyHead &head);
    // The next bytes of the reply into buf: how many, with `ended` once
    // they are its last (`whole`: as its head framed it; a reply that is
    // not ends with no bytes), or 0 for now.
    std::size_t ReadReply(std::uint8_t *buf, std::size_t size, bool &ended, bool &whole);
    // Bytes wait to be sent.
    bool Sending();

    // --- where it stands, for the session
    Stage stage = Stage::Head;
    bool remoteEnded = false;    // the client has ended its side
    bool replySubmitted = false; // a head went to the session
    bool replyEnded = false;     // the reply's last frame has gone
    bool closed = false;         // the session has closed the stream
    bool trailers = false;       // the header block now arriving ends the body
    unsigned status = 0;         // of the reply submitted
    std::uint64_t bodySent = 0;  // reply body bytes in frames sent
    Clock::time_point headSince; // its header block began
    Clock::time_point lastSent;  // a frame of its body went, or it had none to send
    bool deferred = false;       // it had none to send: a wait for the call, not the client
    SendPace pace;               // how long its reply may still wait for the client

private:
    const std::int32_t id_;
    const Settings &settings_;
    Http2RequestHead head_;
    Http2StreamReply reply_;
    Exchange exchange_;
    std::unique_ptr<ExtensionCall> call_;
    bool callRunning_ = false;
    std::optional<CallOutcome> outcome_;

    ReplyHead ownHead_;
    bool own_ = false;  // the server answers, not the call
    std::string first_; // sent before held bytes
    std::size_t firstSent_ = 0;
    Http2ReplyFields fields_;
    std::optional<std::uint64_t> announced_; // the reply's Content-Length
    std::uint64_t taken_ = 0;                // of its body, into frames

    Clock::time_point bodySince_;
    Clock::time_point lastBodyBytes_;
    std::uint64_t bodyReceived_ = 0;
};

} // namespace ostrel::host
