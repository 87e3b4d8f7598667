#include "rest/sessions/dbx_scheduler.h"

#include "rest/sessions/process_singleton.h"

#include <pthread.h>

#include <string>

namespace ostrel::rest {

namespace {

// Linux keeps 15 characters of a thread's name.
void NameThread(std::thread &thread, std::string_view name) {
    std::string kept(name.substr(0, 15));
    pthread_setname_np(thread.native_handle(), kept.c_str());
}

} // namespace

TDBXScheduler::TDBXScheduler(TClock clock) : clock_(std::move(clock)) {}

TDBXScheduler::~TDBXScheduler() {
    Stop();
}

TDBXScheduler::TEventId TDBXScheduler::AddEvent(TJob job, std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    if (stopping_)
        return 0;
    TEventId id = nextId_++;
    events_.emplace(clock_() + delay, Event{id, std::move(job)});
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
        NameThread(thread_, ThreadName); // named before anyone can look for it
    }
    lock.unlock();
    changed_.notify_all();
    return id;
}

bool TDBXScheduler::CancelEvent(TEventId id) {
    std::lock_guard lock(mutex_);
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->second.id == id) {
            events_.erase(it);
            return true;
        }
    }
    return false;
}

void TDBXScheduler::ClockChanged() {
    // Taking the lock first: the thread holds it from reading the clock until
    // it waits, so the wake-up cannot fall between the two and be lost.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void TDBXScheduler::Stop() {
    std::thread ending;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        events_.clear();
        ending = std::move(thread_);
    }
    changed_.notify_all();
    if (ending.joinable())
        ending.join();
}

bool TDBXScheduler::ThreadRunning() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

std::size_t TDBXScheduler::PendingCount() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

void TDBXScheduler::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (events_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto next = events_.begin();
        TTimePoint now = clock_();
        if (next->first > now) {
            // The wait is measured in real time; a test clock wakes it early.
            changed_.wait_for(lock, next->first - now);
            continue;
        }
        TJob job = std::move(next->second.job);
        events_.erase(next);
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A failed job must not end the thread that runs all the others.
        }
        job = nullptr; // its captures go before the lock is taken again
        lock.lock();
    }
}

void TDBXScheduler::Create(TClock clock) {
    TProcessSingleton<TDBXScheduler>::Create(std::move(clock));
}

std::shared_ptr<TDBXScheduler> TDBXScheduler::Instance() {
    return TProcessSingleton<TDBXScheduler>::Instance();
}

bool TDBXScheduler::Release() {
    const std::shared_ptr<TDBXScheduler> released = TProcessSingleton<TDBXScheduler>::Take();
    if (!released)
        return false;
    released->Stop();
    return true;
}

} // namespace ostrel::rest
