#pragma once
// What the calls of one HTTP/2 connection tell its network thread: which
// streams have news (reply bytes held, a call ended). The connection's
// session is driven by its network thread alone, so a call's thread only
// says which stream to look at, and the network thread takes them all in
// one wake-up.
//
// Threads. Tell from any thread; Take only from the handler that the wake
// posted (wake runs outside the lock, at most once until that Take): so
// the network thread cannot act on a stream's news, and perhaps let the
// connection go, before the teller's wake has been posted. Cancel from any
// thread; Cancelled is read by a call that waits for room.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel::host {

class CallNews {
public:
    explicit CallNews(std::function<void()> wake) : wake_(std::move(wake)) {}

    void Tell(std::int32_t streamId) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            streams_.push_back(streamId);
            post = !posted_;
            posted_ = true;
        }
        if (post)
            wake_();
    }

    // The streams told of since the last Take, in order (a stream may recur).
    void Take(std::vector<std::int32_t> &out) {
        out.clear();
        std::lock_guard lock(mutex_);
        out.swap(streams_);
        posted_ = false;
    }

    // The connection is closing under its calls: their writes fail at once.
    void Cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

private:
    const std::function<void()> wake_;
    std::mutex mutex_;
    std::vector<std::int32_t> streams_;
    bool posted_ = false;
    std::atomic<bool> cancelled_{false};
};

} // namespace ostrel::host
