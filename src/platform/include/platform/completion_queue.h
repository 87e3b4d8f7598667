#pragma once
// A completion queue in the manner of an I/O completion port bound to no file:
// threads post packets of three words and other threads wait for them in
// arrival order. Closing the queue ends every wait.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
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
    bool Closed() const;

private:
    unsigned concurrency_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<CompletionPacket> packets_;
    bool closed_ = false;
};

} // namespace ostrel::platform
