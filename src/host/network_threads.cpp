/*
 * Runs a set of io_contexts with one thread apiece: the first is kept out of the rotation, the
 * others are handed out in turn by Next. Work guards keep run() from returning while a context has
 * nothing to do; Stop drops them, stops the contexts and waits a bounded time for the threads.
 */
#include "network_threads.h"

#include <pthread.h>

#include <algorithm>

namespace ostrel::host {

NetworkThreads::NetworkThreads(std::size_t count) {
    // One more than asked for, since index 0 is left to First: even a count of 0 gives two
    // contexts, so the modulus in Next is never zero.
    count = std::max<std::size_t>(count, 1) + 1;
    contexts_.reserve(count);
    guards_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
    }
}

NetworkThreads::~NetworkThreads() {
    Stop();
}

boost::asio::io_context &NetworkThreads::Next() noexcept {
    return *contexts_[1 + next_.fetch_add(1, std::memory_order_relaxed) % (contexts_.size() - 1)];
}

void NetworkThreads::Start() {
    for (auto &context : contexts_) {
        threads_.emplace_back([this, &io = *context] {
            io.run();
            std::lock_guard lock(endedMutex_);
            ++ended_;
            endedSignal_.notify_all();
        });
        pthread_setname_np(threads_.back().native_handle(), threads_.size() == 1 ? "ostrel-accept" : "ostrel-net");
    }
}

bool NetworkThreads::Stop(std::chrono::milliseconds within) {
    guards_.clear();
    for (auto &context : contexts_)
        context->stop();
    if (threads_.empty())
        return true;
    bool allEnded = false;
    {
        std::unique_lock lock(endedMutex_);
        allEnded = endedSignal_.wait_for(lock, within, [this] { return ended_ == threads_.size(); });
    }
    // All or none: when the wait ran out, threads that have already ended are detached too, since
    // join could block on the others.
    for (auto &thread : threads_) {
        if (allEnded)
            thread.join();
        else
            thread.detach();
    }
    threads_.clear();
    return allEnded;
}

} // namespace ostrel::host
