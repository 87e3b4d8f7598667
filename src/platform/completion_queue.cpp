#include "platform/completion_queue.h"

#include <chrono>
#include <thread>
#include <utility>

namespace ostrel::platform {

namespace {
unsigned EffectiveConcurrency(unsigned requested) {
    if (requested != 0) return requested;
    unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

// One spinner is enough to catch packets that follow each other closely; more
// would only burn processors that the posting threads need.
constexpr unsigned kMaxSpinners = 1;
constexpr auto kSpinTime = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}
} // namespace

CompletionQueue::CompletionQueue(unsigned concurrency) : concurrency_(EffectiveConcurrency(concurrency)) {}

CompletionQueue::~CompletionQueue() { Close(); }

bool CompletionQueue::Post(std::uintptr_t key, std::uint32_t bytes, std::uintptr_t overlapped) {
    const CompletionPacket packet{key, bytes, overlapped};
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    // Spinners will take what is queued, one packet each; beyond that a
    // sleeping waiter gets the packet handed to it.
    if (idle_ && packets_.size() >= spinning_) {
        Sleeper *sleeper = idle_;
        idle_ = sleeper->next;
        sleeper->packet = packet;
        lock.unlock();
        sleeper->woken.release();
        return true;
    }
    packets_.push_back(packet);
    queued_.store(packets_.size(), std::memory_order_release);
    return true;
}

std::optional<CompletionPacket> CompletionQueue::TakeQueued() {
    if (packets_.empty()) return std::nullopt;
    CompletionPacket packet = packets_.front();
    packets_.pop_front();
    queued_.store(packets_.size(), std::memory_order_release);
    return packet;
}

bool CompletionQueue::SpinForPacket() const {
    const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
    while (true) {
        for (int i = 0; i < 64; ++i) {
            if (queued_.load(std::memory_order_acquire) != 0 || closing_.load(std::memory_order_acquire))
                return true;
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

std::optional<CompletionPacket> CompletionQueue::Wait() {
    std::unique_lock lock(mutex_);
    if (closed_) return std::nullopt;
    if (auto packet = TakeQueued()) return packet;
    if (spinning_ < kMaxSpinners) {
        ++spinning_;
        lock.unlock();
        SpinForPacket();
        lock.lock();
        --spinning_;
        if (closed_) return std::nullopt;
        if (auto packet = TakeQueued()) return packet;
    }
    return Sleep(lock);
}

std::optional<CompletionPacket> CompletionQueue::Sleep(std::unique_lock<AdaptiveMutex> &lock) {
    Sleeper *sleeper = spare_;
    if (sleeper) {
        spare_ = sleeper->next;
    } else {
        sleepers_.push_back(std::make_unique<Sleeper>());
        sleeper = sleepers_.back().get();
    }
    sleeper->next = idle_;
    idle_ = sleeper;
    lock.unlock();

    sleeper->woken.acquire();
    // Taken under the lock, so that Close can still claim a handed packet.
    lock.lock();
    std::optional<CompletionPacket> packet = std::exchange(sleeper->packet, std::nullopt);
    sleeper->next = spare_;
    spare_ = sleeper;
    return packet;
}

std::vector<CompletionPacket> CompletionQueue::Close() {
    std::vector<CompletionPacket> untaken;
    std::lock_guard lock(mutex_);
    if (closed_) return untaken;
    closed_ = true;
    closing_.store(true, std::memory_order_release);
    // A packet handed to a sleeper that has not woken yet is still untaken.
    for (const auto &sleeper : sleepers_)
        if (sleeper->packet) untaken.push_back(*std::exchange(sleeper->packet, std::nullopt));
    untaken.insert(untaken.end(), packets_.begin(), packets_.end());
    packets_.clear();
    queued_.store(0, std::memory_order_release);
    // Woken under the lock: a sleeper that wakes waits for it before it puts
    // itself back, so none is reused while this walks the list.
    while (Sleeper *sleeper = idle_) {
        idle_ = sleeper->next;
        sleeper->woken.release();
    }
    return untaken;
}

bool CompletionQueue::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace ostrel::platform
