#pragma once
// A stream's reply as its call hands it over: every byte the call writes is
// held here (HeldReply: in memory within the body budget, then a spool
// file) and sent by the connection's network thread, which alone drives the
// session. So a write returns once its bytes are held, whoever the client
// is, and a slow reader holds neither the call's thread nor the reply's
// size in memory.
//
// Threads. Send and CallEnded come from the call's thread, one at a time
// (the ReplySink rules); TakeNews, Take and Cancel from the network thread
// (Cancel also from any). One mutex guards what both sides touch: the head
// given, the held bytes, the outcome, the cancel. Each side's first change
// since the network thread last looked tells CallNews, once; the network
// thread acts on a call's end only from that news, never from what it sees
// otherwise, so the call's thread is done with this object by then. A write
// that finds the held bytes at their limit waits for the network thread to
// take some, at most the send timeout and in one of the few places for such
// waits (WaitPlaces: with none free it fails at once), and fails at once
// when the stream or the connection is cancelled; on the network thread itself (an inline
// call) it fails rather than wait for itself.

#include "exchange/held_reply.h"
#include "exchange/reply_sink.h"
#include "http2/call_news.h"
#include "transport/wait_places.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

namespace ostrel::host {

class Http2StreamReply final : public ReplySink {
public:
    Http2StreamReply(std::int32_t streamId, ByteBudget &memory, ByteBudget &disk, WaitPlaces &waits, CallNews &news,
                     std::chrono::milliseconds sendTimeout, std::thread::id networkThread) noexcept
        : streamId_(streamId), news_(news), waits_(waits), sendTimeout_(sendTimeout), networkThread_(networkThread),
          held_(memory, disk) {}

    // --- the call's thread
    boost::system::error_code Send(const ReplyHead *head, std::span<const SendPiece> body) override;
    void CallEnded(const CallOutcome &outcome) override;

    // --- the network thread
    struct News {
        const ReplyHead *head = nullptr;    // once the call has sent it; valid for the stream's life
        bool bytes = false;                 // held bytes wait
        std::optional<CallOutcome> outcome; // once the call has ended
    };
    // What has changed since the last look; the next change tells again.
    News TakeNews();
    // Up to `most` held bytes, in order, into `into`; how many.
    std::size_t Take(void *into, std::size_t most);
    bool HasBytes();
    // Held bytes could not be read back (the spool file failed): the reply
    // cannot end whole.
    bool Lost();
    // The client has gone or will not take the reply: the call's writes
    // fail from now on, and what is held is dropped.
    void Cancel() noexcept;

private:
    // With mutex_ held: whether this change is the first since the last look.
    bool FirstNews() noexcept;

    const std::int32_t streamId_;
    CallNews &news_;
    WaitPlaces &waits_;
    const std::chrono::milliseconds sendTimeout_;
    const std::thread::id networkThread_;

    std::mutex mutex_;
    std::condition_variable taken_; // bytes were taken, or the stream cancelled
    HeldReply held_;
    const ReplyHead *head_ = nullptr;
    std::optional<CallOutcome> outcome_;
    bool told_ = false;
    bool cancelled_ = false;
    bool lost_ = false;
    bool waiting_ = false; // a write waits for room
};

} // namespace ostrel::host
