#pragma once
// How long a reply may still wait for its client, as the body timeout and
// the minimum body rate bound a request's body: each wait at most the send
// timeout, and all the waits of one reply together at most the send timeout
// plus the time the minimum send rate allows for the bytes the client has
// taken so far. So a client that takes a large reply at a trickle is dropped
// once it falls behind the rate, where each write alone would have gone on.
//
// One thread at a time: the call's while the call writes, then the
// protocol's network thread, which takes over with the call's end.

#include <chrono>
#include <cstdint>

namespace ostrel::host {

class SendPace {
public:
    using Clock = std::chrono::steady_clock;

    // minBytesPerSecond 0: each wait has the timeout, whatever the rate.
    SendPace(std::chrono::milliseconds timeout, std::uint64_t minBytesPerSecond) noexcept
        : timeout_(timeout), rate_(minBytesPerSecond) {}

    // For the next reply.
    void Reset() noexcept {
        sent_ = 0;
        waited_ = {};
    }
    // What the next wait may take; zero once the client is behind the rate.
    std::chrono::milliseconds NextWait() const noexcept;
    // A wait for the client has ended, and the client took `sent` bytes
    // since the last one.
    void Waited(Clock::duration took, std::uint64_t sent) noexcept {
        waited_ += took;
        sent_ += sent;
    }
    // Bytes the client took without a wait.
    void Sent(std::uint64_t n) noexcept { sent_ += n; }

private:
    const std::chrono::milliseconds timeout_;
    const std::uint64_t rate_;
    std::uint64_t sent_ = 0;
    Clock::duration waited_{};
};

} // namespace ostrel::host
