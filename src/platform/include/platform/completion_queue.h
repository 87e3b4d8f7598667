#pragma once
// A completion queue in the manner of an I/O completion port bound to no file:
// threads post packets of three words and other threads wait for them in
// arrival order. Closing the queue ends every wait.
//
// As with a port, the thread that went idle last is woken first, so that a
// few warm threads carry a light load. A waiter that finds the queue empty
// first spins for a moment (a few at a time), because under load the next
// packet arrives within microseconds and waking a sleeping thread costs more.

#include "platform/adaptive_mutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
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
    bool Closed() const;

private:
    // A sleeping waiter. Owned by the queue, so that a poster may still touch
    // it after its waiter has woken and gone.
    struct Sleeper {
        std::binary_semaphore woken{0};
        std::optional<CompletionPacket> packet; // empty when woken by Close
        Sleeper *next = nullptr;
    };

    std::optional<CompletionPacket> TakeQueued();  // under mutex_
    bool SpinForPacket() const;                    // without mutex_
    std::optional<CompletionPacket> Sleep(std::unique_lock<AdaptiveMutex> &lock);

    unsigned concurrency_;
    mutable AdaptiveMutex mutex_;
    std::deque<CompletionPacket> packets_;
    bool closed_ = false;
    // Read by spinners without the mutex: packets queued, and the close.
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> closing_{false};
    unsigned spinning_ = 0;           // waiters spinning now; each claims one queued packet
    Sleeper *idle_ = nullptr;         // sleeping waiters, last to sleep on top
    Sleeper *spare_ = nullptr;        // sleepers not in use
    std::vector<std::unique_ptr<Sleeper>> sleepers_;
};

} // namespace ostrel::platform
