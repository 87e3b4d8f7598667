#include "web/isapi_thread_pool.h"

#include "web/isapi_application.h"

#include <platform/com_mode.h>
#include <platform/completion_queue.h>
#include <platform/module_file_name.h>
#include <platform/thread_identity.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <set>

namespace ostrel::web {

namespace {

// One request on its way to a worker. Its address is the completion key, so
// ownership travels with the packet: posted, it belongs to the queue; taken,
// to the worker.
struct TQueueEntry {
    EXTENSION_CONTROL_BLOCK *ecb;
    platform::TokenHandle token;
    TRequestGate::TTicket ticket;
};

std::uintptr_t ToKey(TQueueEntry *entry) noexcept {
    return reinterpret_cast<std::uintptr_t>(entry);
}
std::unique_ptr<TQueueEntry> FromKey(std::uintptr_t key) noexcept {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the key is an entry's address, posted by ToKey
    return std::unique_ptr<TQueueEntry>(reinterpret_cast<TQueueEntry *>(key));
}

void EndSession(EXTENSION_CONTROL_BLOCK &ecb) noexcept {
    try {
        ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
    } catch (...) {
    }
}

} // namespace

struct TISAPIThreadPool::TShared {
    TShared(std::shared_ptr<TISAPIApplication> app, bool com) : application(std::move(app)), initCOM(com) {}

    void WorkerEnded() {
        {
            std::lock_guard lock(mutex);
            ended.insert(std::this_thread::get_id());
        }
        endedSignal.notify_all();
    }

    const std::shared_ptr<TISAPIApplication> application; // outlives every worker
    const bool initCOM;
    std::atomic<bool> discardQueued{false};
    std::mutex mutex;
    std::condition_variable endedSignal;
    std::set<std::thread::id> ended;
};

namespace {

void Process(TISAPIThreadPool::TShared &shared, TQueueEntry &entry) noexcept {
    EXTENSION_CONTROL_BLOCK &ecb = *entry.ecb;
    bool asCaller = true;
    if (entry.token) {
        try {
            platform::ImpersonateLoggedOnUser(entry.token);
        } catch (...) {
            asCaller = false; // never run a request under an identity that is not its own
        }
    }
    // Once the termination hook has begun, what it releases must not be
    // reached; once the pool discards its queue, nothing new may start. In
    // both cases the request is ended without being processed.
    if (asCaller && !shared.discardQueued && !shared.application->Terminated())
        shared.application->HttpExtensionProc(ecb);
    EndSession(ecb);
    // Without a token the worker never left its own identity: nothing to
    // read back or restore, which spares two system calls per request.
    if (entry.token) {
        try {
            platform::RevertToSelf();
        } catch (...) {
        }
        entry.token.Close();
    }
}

// The thread keeps its own copies of both for as long as it runs.
void WorkerLoop(const std::shared_ptr<TISAPIThreadPool::TShared> &shared,
                const std::shared_ptr<platform::CompletionQueue> &queue) {
    try {
        // A thread started by an impersonating caller inherits its identity.
        platform::RevertToSelf();
    } catch (...) {
    }
    if (shared->initCOM) {
        int flags = platform::CoInitFlags;
        platform::CoInitializeEx(flags < 0 ? platform::COINIT_MULTITHREADED : flags);
    }
    while (std::optional<platform::CompletionPacket> packet = queue->Wait()) {
        if (packet->key == 0) {
            if (packet->overlapped == TISAPIThreadPool::StopOverlapped)
                break;
            continue;
        }
        std::unique_ptr<TQueueEntry> entry = FromKey(packet->key);
        Process(*shared, *entry);
    }
    if (shared->initCOM)
        platform::CoUninitialize();
    shared->WorkerEnded();
}

} // namespace

TISAPIThreadPool::TISAPIThreadPool(std::shared_ptr<TISAPIApplication> application, bool initCOM,
                                   std::uint8_t numberOfThreads, std::chrono::milliseconds stopTimeout)
    : initCOM_(initCOM), numberOfThreads_(numberOfThreads), stopTimeout_(stopTimeout),
      shared_(std::make_shared<TShared>(std::move(application), initCOM)) {}

TISAPIThreadPool::~TISAPIThreadPool() {
    std::shared_ptr<platform::CompletionQueue> queue;
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(startMutex_);
        started_.store(nullptr);
        queue = std::move(queue_);
        threads = std::move(threads_);
    }
    if (!queue)
        return;
    for (unsigned i = 0; i < numberOfThreads_; ++i)
        queue->Post(0, 0, StopOverlapped);
    {
        std::unique_lock lock(shared_->mutex);
        shared_->endedSignal.wait_for(lock, stopTimeout_, [&] { return shared_->ended.size() >= threads.size(); });
    }
    // Entries that no worker took are ended and released here.
    for (const platform::CompletionPacket &packet : queue->Close()) {
        if (packet.key == 0)
            continue;
        std::unique_ptr<TQueueEntry> entry = FromKey(packet.key);
        EndSession(*entry->ecb);
    }
    bool detached = false;
    std::lock_guard lock(shared_->mutex);
    for (std::thread &thread : threads) {
        if (shared_->ended.count(thread.get_id())) {
            thread.join(); // it has only its return left
        } else {
            thread.detach(); // still busy after the time-out: let go, as termination must complete
            detached = true;
        }
    }
    // The worker runs this library's code, which an unload would unmap.
    if (detached)
        platform::KeepModuleLoaded();
}

void TISAPIThreadPool::DiscardQueued() noexcept {
    shared_->discardQueued = true;
}

platform::CompletionQueue *TISAPIThreadPool::Ready() {
    if (platform::CompletionQueue *queue = started_.load(std::memory_order_acquire))
        return queue;
    std::lock_guard guard(startMutex_);
    if (!queue_) {
        queue_ = std::make_shared<platform::CompletionQueue>(0);
        threads_.reserve(numberOfThreads_);
        try {
            for (unsigned i = 0; i < numberOfThreads_; ++i) {
                threads_.emplace_back(WorkerLoop, shared_, queue_);
                pthread_setname_np(threads_.back().native_handle(), "ISAPIWorker");
            }
        } catch (...) {
            // Without a single worker nothing would ever leave the queue; a later request tries again.
            if (threads_.empty())
                queue_.reset();
            throw;
        }
    }
    started_.store(queue_.get(), std::memory_order_release);
    return queue_.get();
}

DWORD TISAPIThreadPool::HttpExtensionProc(EXTENSION_CONTROL_BLOCK &ecb) noexcept {
    try {
        TRequestGate::TTicket ticket = shared_->application->Requests().TryEnter();
        if (!ticket)
            return HSE_STATUS_ERROR;
        platform::CompletionQueue *queue = Ready();
        if (!queue)
            return HSE_STATUS_ERROR;
        auto entry = std::make_unique<TQueueEntry>(TQueueEntry{&ecb, platform::OpenThreadToken(), std::move(ticket)});
        if (!queue->Post(ToKey(entry.get()), 0, 0))
            return HSE_STATUS_ERROR;
        static_cast<void>(entry.release()); // now the queue's
        return HSE_STATUS_PENDING;
    } catch (...) {
        return HSE_STATUS_ERROR;
    }
}

bool TISAPIThreadPool::Running() const {
    std::lock_guard guard(startMutex_);
    return queue_ != nullptr;
}

std::size_t TISAPIThreadPool::WorkerCount() const {
    std::lock_guard guard(startMutex_);
    return threads_.size();
}

unsigned TISAPIThreadPool::QueueConcurrency() const {
    std::lock_guard guard(startMutex_);
    return queue_ ? queue_->Concurrency() : 0;
}

} // namespace ostrel::web
