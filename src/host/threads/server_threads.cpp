#include "threads/server_threads.h"
#include "threads/thread_ends.h"

#include <pthread.h>

namespace ostrel::host {

ServerThreads::ServerThreads(std::size_t count) {
    threads_.reserve(count);
    running_ = count;
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] { Loop(); });
        pthread_setname_np(threads_.back().native_handle(), "ostrel-call");
    }
}

ServerThreads::~ServerThreads() {
    Stop(std::chrono::hours(24));
}

void ServerThreads::Submit(ServerJob &job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(&job);
    }
    wake_.notify_one();
}

void ServerThreads::Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            break;
        ServerJob *job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        job->RunOnServerThread();
        lock.lock();
    }
    --running_;
    ended_.notify_all();
}

bool ServerThreads::Stop(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    if (threads_.empty())
        return true;
    stopping_ = true;
    wake_.notify_all();
    const bool allEnded = ended_.wait_for(lock, within, [this] { return running_ == 0; });
    lock.unlock();
    JoinOrDetach(threads_, allEnded);
    return allEnded;
}

} // namespace ostrel::host
