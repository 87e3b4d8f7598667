#include "threads/network_threads.h"

#include "threads/control_signals.h"
#include "threads/idle_poll.h"
#include "threads/thread_ends.h"

#include <pthread.h>

#include <algorithm>

namespace ostrel::host {

NetworkThreads::NetworkThreads(std::size_t count, std::chrono::microseconds pollFor) : pollFor_(pollFor) {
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
        const bool control = threads_.empty();
        threads_.emplace_back([this, &io = *context, control] {
            if (control)
                TakeControlSignalsHere();
            Run(io, pollFor_);
            std::lock_guard lock(endedMutex_);
            ++ended_;
            endedSignal_.notify_all();
        });
        pthread_setname_np(threads_.back().native_handle(), control ? "ostrel-accept" : "ostrel-net");
    }
}

void NetworkThreads::Run(boost::asio::io_context &io, std::chrono::microseconds pollFor) {
    if (pollFor.count() == 0) {
        io.run(); // nothing to weigh, so no clock to read per idle spell
        return;
    }
    using Clock = std::chrono::steady_clock;
    IdlePoll idle(pollFor);
    while (!io.stopped()) {
        if (io.poll() > 0)
            continue;
        // Out of work: poll the reactor for a while if that has been paying,
        // then sleep until a handler runs.
        const auto idleSince = Clock::now();
        const auto pollUntil = idleSince + idle.PollFor();
        bool found = false;
        while (!found && !io.stopped() && Clock::now() < pollUntil)
            found = io.poll() > 0;
        if (!found && io.run_one() == 0)
            break;
        idle.Idled(Clock::now() - idleSince);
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
    JoinOrDetach(threads_, allEnded);
    return allEnded;
}

} // namespace ostrel::host
