#pragma once
// The worker pool: takes each request off the server's thread, queues it with
// the caller's identity token, and has one of a fixed set of worker threads
// process it under that identity and end the server's session afterwards.

#include <isapi.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::platform {
class CompletionQueue;
}

namespace ostrel::web {

class TISAPIApplication;

class TISAPIThreadPool {
public:
    static constexpr std::uint8_t DefaultNumberOfThreads = 25;
    static constexpr std::chrono::milliseconds DefaultStopTimeout{120000};
    // The overlapped word of a stop entry (an entry without request).
    static constexpr std::uintptr_t StopOverlapped = ~std::uintptr_t{0};

    // Creates the pool without its queue or threads: the first request starts
    // them. Each worker shares the application until it ends.
    TISAPIThreadPool(std::shared_ptr<TISAPIApplication> application, bool initCOM,
                     std::uint8_t numberOfThreads = DefaultNumberOfThreads,
                     std::chrono::milliseconds stopTimeout = DefaultStopTimeout);
    // Stops the pool: one stop entry per thread behind the entries still
    // queued, a wait of up to the stop time-out for all workers together,
    // then the queue is closed and the threads let go, ended or not. A
    // worker still busy keeps the application, and the library that holds
    // this code stays loaded for it until the process ends.
    ~TISAPIThreadPool();
    TISAPIThreadPool(const TISAPIThreadPool &) = delete;
    TISAPIThreadPool &operator=(const TISAPIThreadPool &) = delete;

    bool InitCOM() const noexcept { return initCOM_; }
    std::uint8_t NumberOfThreads() const noexcept { return numberOfThreads_; }

    // Makes the pool ready and hands the request to it: HSE_STATUS_PENDING
    // when queued (a worker ends the session once it is answered),
    // HSE_STATUS_ERROR, with nothing written to the client, when not.
    DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK &ecb) noexcept;

    // From now on entries that a worker takes are ended without being
    // processed. For a stop inside the library's unload: new work there
    // could wait forever for the loader, which the unload holds.
    void DiscardQueued() noexcept;

    // Whether the queue exists, and how many workers were started.
    bool Running() const;
    std::size_t WorkerCount() const;
    // The queue's concurrency value; 0 while there is no queue.
    unsigned QueueConcurrency() const;

    struct TShared; // what the workers share with the pool, kept alive by them

private:
    // The queue, once its workers run: a start-up under the lock the first
    // time, then one load. The pool owns the queue until it is destroyed.
    platform::CompletionQueue *Ready();

    const bool initCOM_;
    const std::uint8_t numberOfThreads_;
    const std::chrono::milliseconds stopTimeout_;
    std::shared_ptr<TShared> shared_; // with the application

    mutable std::mutex startMutex_; // guards start-up
    std::shared_ptr<platform::CompletionQueue> queue_;
    std::vector<std::thread> threads_;
    std::atomic<platform::CompletionQueue *> started_{nullptr}; // queue_, once its workers run
};

} // namespace ostrel::web
