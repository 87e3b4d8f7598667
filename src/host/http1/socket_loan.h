#pragma once
// An HTTP/1.1 connection's socket while an extension call has it, and all
// that the call's thread touches: the lent descriptor, which it writes the
// reply to itself; the reply bytes the client has not taken yet (held, so
// that a write returns at once); and the quiet finish, by which a call whose
// reply went out whole ends without waking the network thread.
//
// Threads. Lend and Reclaim run on the network thread; between them the
// call's thread owns the descriptor's writing side and the held bytes, and
// uses the loan only as its ReplySink. The network thread meanwhile starts
// no operation on the socket but the watch (a wait for readability, or on a
// plain connection a read into a buffer of its own: the call takes its body
// from the body source, never from the socket), touches nothing held, reads
// the exchange's request only, and may shut the descriptor down (ShutDown,
// from any thread) but closes it only once reclaimed, so that its number
// cannot be reused under the call.
//
// Who takes the socket back is settled by one atomic, the watch state:
//   Watching -> FinishedQuietly  the call's thread, at the call's end, when
//                                the reply is out whole and the connection
//                                stays: it ends (logs) the exchange and
//                                stops; the network thread takes the socket
//                                back (TakeQuietFinish) when the watch ends,
//                                or when drain or eviction asks.
//   Watching -> WatchEnded       the network thread, when the watch ends
//                                first, or when a drain begins
//                                (EndQuietFinishes): the call's end then
//                                tells the owner.
//   NoWatch                      no watch (bytes were read ahead): the call's
//                                end always tells the owner.
// The owner, told (CallReturned, on the call's thread), posts to its network
// thread and reclaims there. Each transition is one compare-and-swap, so
// exactly one side acts; everything the call's thread wrote before its
// transition is the network thread's after it.

#include "config/settings.h"
#include "exchange/exchange.h"
#include "exchange/held_reply.h"
#include "exchange/send_pace.h"
#include "http1/reply_text.h"
#include "listen/connection_registry.h"
#include "transport/connection_stream.h"
#include "transport/lent_descriptor.h"
#include "transport/wait_places.h"

#include <atomic>
#include <chrono>
#include <span>
#include <string>

namespace ostrel::host {

// Whether a call's reply leaves its connection fit for another request: the
// body is all there as framed, and neither the client, the reply nor the
// extension's overlong writes ask to close.
inline bool CallKeepsAlive(const CallOutcome &outcome, bool clientKeepAlive) noexcept {
    return clientKeepAlive && !outcome.closeAsked && !outcome.cut && outcome.Complete();
}

class SocketLoan final : public ReplySink {
public:
    class Owner {
    public:
        // From the call's thread, when the call has ended other than quietly:
        // take the socket back on the network thread (then Reclaim).
        virtual void CallReturned() = 0;

    protected:
        ~Owner() = default;
    };

    // How a watch that ended found the call.
    enum class WatchEnd {
        CallRunning,     // the call's end will tell the owner
        FinishedQuietly, // the call ended quietly: TakeQuietFinish
        NotLent,         // the socket was taken back meanwhile
    };

    SocketLoan(ConnectionStream &stream, const Settings &settings, ByteBudget &memory, ByteBudget &disk,
               WaitPlaces &waits, Exchange &exchange, Owner &owner) noexcept
        : stream_(stream), exchange_(exchange), owner_(owner), waits_(waits), held_(memory, disk),
          pace_(settings.sendTimeout, settings.minSendBytesPerSecond) {}

    // --- the network thread
    // Lends the socket to the call about to start. framing: how its reply's
    // head is written. With watch, the network thread watches the socket
    // during the call, which may then finish quietly, once quietAllowed
    // (the client keeps the connection and no request bytes are left).
    void Lend(const ReplyFraming &framing, bool watch, bool quietAllowed, ConnectionRegistry::Occupancy &occupancy);
    bool Lent() const noexcept { return lent_; }
    const ReplyFraming &Framing() const noexcept { return framing_; }
    // The watch has ended.
    WatchEnd EndWatch() noexcept;
    // After a quiet finish: takes the socket back and returns true (the
    // connection is idle since QuietSince); false when there was none.
    bool TakeQuietFinish() noexcept;
    // For a drain: the call's end tells the owner from now on, as after the
    // watch's end, so that the connection closes after its reply instead of
    // waiting, quietly finished, for its client's next bytes. A quiet finish
    // that came first is still TakeQuietFinish's.
    void EndQuietFinishes() noexcept;
    std::chrono::steady_clock::time_point QuietSince() const noexcept { return quietSince_; }
    // After CallReturned: the socket is the connection's again.
    void Reclaim() noexcept;
    // What the client had not taken when the call ended, and how long the
    // reply may still wait for it; the network thread's once reclaimed.
    HeldReply &Held() noexcept { return held_; }
    SendPace &Pace() noexcept { return pace_; }

    // Any thread: the call's next I/O fails, also when the network thread is
    // the one inside the call.
    void ShutDown() noexcept { fd_.ShutDown(); }

    // --- the call's thread
    boost::system::error_code Send(const ReplyHead *head, std::span<const SendPiece> body) override;
    void CallEnded(const CallOutcome &outcome) override;

private:
    enum WatchState : int { kNoWatch, kWatching, kWatchEnded, kFinishedQuietly };

    // What the socket does not take now is held, within limits.
    boost::system::error_code SendOrHold(std::span<const SendPiece> pieces);
    // What the socket takes now of what is held, or with waitForAll every byte of it.
    boost::system::error_code SendHeld(bool waitForAll);
    // Every byte of pieces from `from` on, waiting for the client as the pace allows.
    boost::system::error_code SendWaiting(std::span<const SendPiece> pieces, std::size_t from);
    bool FinishQuietly(const CallOutcome &outcome);

    ConnectionStream &stream_;
    Exchange &exchange_;
    Owner &owner_;
    WaitPlaces &waits_;
    LentDescriptor fd_;
    bool lent_ = false; // the network thread's view
    std::atomic<int> watch_{kNoWatch};

    // Set on the network thread at Lend, read by the call's thread.
    ReplyFraming framing_;
    bool quietAllowed_ = false;
    ConnectionRegistry::Occupancy *occupancy_ = nullptr;

    // The call's thread's while lent.
    HeldReply held_;
    SendPace pace_;
    std::string headText_;
    std::chrono::steady_clock::time_point quietSince_;
};

} // namespace ostrel::host
