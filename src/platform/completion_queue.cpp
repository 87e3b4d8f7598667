#include "platform/completion_queue.h"

#include <thread>

namespace ostrel::platform {

namespace {
unsigned EffectiveConcurrency(unsigned requested) {
    if (requested != 0) return requested;
    unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}
} // namespace

CompletionQueue::CompletionQueue(unsigned concurrency) : concurrency_(EffectiveConcurrency(concurrency)) {}

CompletionQueue::~CompletionQueue() { Close(); }

bool CompletionQueue::Post(std::uintptr_t key, std::uint32_t bytes, std::uintptr_t overlapped) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        packets_.push_back(CompletionPacket{key, bytes, overlapped});
    }
    arrived_.notify_one();
    return true;
}

std::optional<CompletionPacket> CompletionQueue::Wait() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return closed_ || !packets_.empty(); });
    if (closed_) return std::nullopt;
    CompletionPacket packet = packets_.front();
    packets_.pop_front();
    return packet;
}

std::vector<CompletionPacket> CompletionQueue::Close() {
    std::vector<CompletionPacket> untaken;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return untaken;
        closed_ = true;
        untaken.assign(packets_.begin(), packets_.end());
        packets_.clear();
    }
    arrived_.notify_all();
    return untaken;
}

bool CompletionQueue::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace ostrel::platform
