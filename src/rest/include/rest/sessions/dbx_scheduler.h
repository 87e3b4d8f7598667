#pragma once
// The process-wide scheduler: runs jobs once each when they fall due, on one
// background thread named "DBXSchedulerThread". The thread starts with the
// first job, sleeps until the next one is due, and is stopped and joined when
// the scheduler is released.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace ostrel::rest {

class TDBXScheduler {
public:
    using TTimePoint = std::chrono::steady_clock::time_point;
    // What "now" is; tests give a clock they move by hand.
    using TClock = std::function<TTimePoint()>;
    using TJob = std::function<void()>;
    using TEventId = std::uint64_t;

    static constexpr std::string_view ThreadName = "DBXSchedulerThread";

    explicit TDBXScheduler(TClock clock = &std::chrono::steady_clock::now);
    ~TDBXScheduler(); // stops
    TDBXScheduler(const TDBXScheduler &) = delete;
    TDBXScheduler &operator=(const TDBXScheduler &) = delete;

    // Runs `job` on the scheduler's thread once `delay` has passed by the
    // clock; jobs due at the same time run in the order they were added. An
    // error a job raises is dropped: the thread stays in service. Returns the
    // event's id, 0 when the scheduler is stopped (the job never runs).
    TEventId AddEvent(TJob job, std::chrono::milliseconds delay);
    // False when the event already ran, was cancelled or never existed.
    bool CancelEvent(TEventId id);
    // Makes the thread look at the clock again (after a test clock moved).
    void ClockChanged();
    // Drops the jobs not yet run, stops the thread and waits for it to end.
    // Not for the scheduler's own jobs: the thread cannot wait for itself.
    void Stop();

    // Started by the first job and not yet stopped.
    bool ThreadRunning() const;
    std::size_t PendingCount() const;

    // The singleton, created and released once per load of the library.
    static void Create(TClock clock = &std::chrono::steady_clock::now);
    // The singleton, or none before Create and after Release.
    static std::shared_ptr<TDBXScheduler> Instance();
    // Clears the reference and stops the scheduler. False, and nothing done,
    // when there is no singleton.
    static bool Release();

private:
    struct Event {
        TEventId id;
        TJob job;
    };
    void Run();

    TClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<TTimePoint, Event> events_;
    TEventId nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace ostrel::rest
