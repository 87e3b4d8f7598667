#pragma once
// A completion queue in the manner of an I/O completion port bound to no file:
// threads post packets of three words and other threads wait for them in
// arrival order. Closing the queue ends every wait.
//
// Posting and taking take no lock unless a sleeping waiter is involved. A
// waiter that finds no packet first spins for a moment (a few at a time),
// because under load the next packet arrives within microseconds and waking
// a sleeping thread costs more. As with a port, the thread that went to
// sleep last is woken first, so that a few warm threads carry a light load.

#include "platform/adaptive_mutex.h"

#include <boost/lockfree/queue.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel::platform {

struct CompletionPacket {
    std::uintptr_t key = 0;        // completion key
    std::uint32_t bytes = 0;       // bytes transferred
    std::uintptr_t overlapped = 0; // overlapped word
};

class CompletionQueue {
public:
    // `concurrency` 0 means as many as there are processors. The value is
    // recorded but not enforced: Linux does not tell a queue when one of its
    // workers blocks, so holding threads back would stall work that the
    // original port would have let run. The kernel's scheduler already runs
    // no more threads at once than there are processors.
    explicit CompletionQueue(unsigned concurrency = 0);
    ~CompletionQueue();
    CompletionQueue(const CompletionQueue &) = delete;
    CompletionQueue &operator=(const CompletionQueue &) = delete;

    unsigned Concurrency() const noexcept { return concurrency_; }

    // False once the queue is closed.
    bool Post(std::uintptr_t key, std::uint32_t bytes, std::uintptr_t overlapped);
    // Waits without a time limit for the next packet; nothing once the queue
    // is closed, also for packets still queued.
    std::optional<CompletionPacket> Wait();
    // Ends every present and later wait and refuses later posts. Returns the
    // packets that were never taken, so that their owner can release what
    // they stand for. Later calls return nothing.
    std::vector<CompletionPacket> Close();
    bool Closed() const noexcept { return closed_.load(); }

private:
    // A sleeping waiter. Owned by the queue, so that a waker may still touch
    // it after its waiter has woken and gone. It sleeps on a futex of its
    // own: the waiter has already spun, so it goes straight to the kernel.
    struct Sleeper {
        std::atomic<std::uint32_t> woken{0};
        Sleeper *next = nullptr;
        void WaitUntilWoken() noexcept;
        void Wake() noexcept;
    };

    bool TryClaim() noexcept; // one of the available packets, if any
    std::optional<CompletionPacket> TakeClaimed();
    void Spin() noexcept;
    void Sleep();
    void WakeOne();

    unsigned concurrency_;
    boost::lockfree::queue<CompletionPacket> packets_;
    // Packets pushed and not yet claimed by a waiter. A packet is pushed
    // before it is counted, so a claim always finds one unless Close took it.
    std::atomic<std::int64_t> available_{0};
    std::atomic<unsigned> spinning_{0}; // waiters spinning; each will claim one packet
    std::atomic<unsigned> sleeping_{0}; // waiters on the sleeper stack
    std::atomic<unsigned> posting_{0};  // posts that passed the closed check
    std::atomic<bool> closed_{false};

    AdaptiveMutex sleepMutex_; // guards the sleeper lists
    Sleeper *idle_ = nullptr;  // sleeping waiters, last to sleep on top
    Sleeper *spare_ = nullptr; // sleepers not in use
    std::vector<std::unique_ptr<Sleeper>> sleepers_;
};

} // namespace ostrel::platform
