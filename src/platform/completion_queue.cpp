#include "platform/completion_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace ostrel::platform {

// Waiters and posters meet through pairs of counters: a waiter that is about
// to sleep counts itself in `sleeping_` and then looks at `available_`; a
// poster counts its packet in `available_` and then looks at `sleeping_` and
// `spinning_`. Both sides use sequentially consistent operations, so at
// least one of them sees the other: either the waiter finds the packet or
// the poster wakes a sleeper.

namespace {

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);

// The lock-free queue reuses a freed node with a plain write while another
// thread may still read it through a tagged pointer that it then finds
// stale and drops: a known false report of ThreadSanitizer. Inside a push
// or pop its plain reads and writes are not checked; its atomics still
// order what travels through it. A suppression by name cannot do this, as
// the library may be unloaded before a report is worded.
class QueueInternals {
public:
    QueueInternals() noexcept {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~QueueInternals() {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
    QueueInternals(const QueueInternals &) = delete;
    QueueInternals &operator=(const QueueInternals &) = delete;
};
#else
struct QueueInternals {};
#endif

template <class Operation>
auto InQueue(Operation operation) {
    [[maybe_unused]] const QueueInternals internals;
    return operation();
}

unsigned EffectiveConcurrency(unsigned requested) {
    if (requested != 0)
        return requested;
    unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

// Two spinners catch most packets that follow each other closely, also when
// they come in pairs; more would only burn processors that the posting
// threads need. Measured under load: one does worse, and so does a third.
constexpr unsigned kMaxSpinners = 2;
// Long enough for a packet that follows closely; a spin that finds nothing
// is processor time charged to every request. 20 microseconds cost small
// requests about 15 microseconds of processor time each and won no rate.
constexpr auto kSpinTime = std::chrono::microseconds(5);
constexpr std::size_t kInitialNodes = 256;

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}
} // namespace

void CompletionQueue::Sleeper::WaitUntilWoken() noexcept {
    // A wake-up that comes first leaves the word set and the wait returns at once.
    while (woken.exchange(0) == 0)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&woken), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void CompletionQueue::Sleeper::Wake() noexcept {
    woken.store(1);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&woken), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

CompletionQueue::CompletionQueue(unsigned concurrency)
    : concurrency_(EffectiveConcurrency(concurrency)), packets_(kInitialNodes) {}

CompletionQueue::~CompletionQueue() {
    Close();
}

bool CompletionQueue::Post(std::uintptr_t key, std::uint32_t bytes, std::uintptr_t overlapped) {
    struct Posting {
        std::atomic<unsigned> &count;
        explicit Posting(std::atomic<unsigned> &c) : count(c) { count.fetch_add(1); }
        ~Posting() { count.fetch_sub(1); }
    };
    {
        Posting posting(posting_);
        if (closed_.load())
            return false;
        InQueue([&] { return packets_.push(CompletionPacket{key, bytes, overlapped}); });
        const std::int64_t available = available_.fetch_add(1) + 1;
        // Spinners take what they see, one packet each; a packet beyond
        // them goes to a sleeper.
        if (sleeping_.load() == 0 || available <= static_cast<std::int64_t>(spinning_.load()))
            return true;
    }
    WakeOne();
    return true;
}

bool CompletionQueue::TryClaim() noexcept {
    std::int64_t available = available_.load();
    while (available > 0)
        if (available_.compare_exchange_weak(available, available - 1))
            return true;
    return false;
}

std::optional<CompletionPacket> CompletionQueue::TakeClaimed() {
    // The claimed packet is in the queue unless Close has taken it back.
    CompletionPacket packet;
    if (!InQueue([&] { return packets_.pop(packet); }))
        return std::nullopt;
    return packet;
}

void CompletionQueue::Spin() noexcept {
    const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
    while (true) {
        for (int i = 0; i < 64; ++i) {
            if (available_.load(std::memory_order_relaxed) > 0 || closed_.load(std::memory_order_relaxed))
                return;
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return;
    }
}

std::optional<CompletionPacket> CompletionQueue::Wait() {
    while (true) {
        if (closed_.load())
            return std::nullopt;
        if (TryClaim())
            return TakeClaimed();
        unsigned spinners = spinning_.load();
        if (spinners < kMaxSpinners && spinning_.compare_exchange_strong(spinners, spinners + 1)) {
            Spin();
            // No longer counted as a spinner before claiming, so that a post
            // that comes now wakes a sleeper if this one takes another packet.
            spinning_.fetch_sub(1);
            if (closed_.load())
                return std::nullopt;
            if (TryClaim())
                return TakeClaimed();
        }
        Sleep();
    }
}

void CompletionQueue::Sleep() {
    std::unique_lock lock(sleepMutex_);
    sleeping_.fetch_add(1);
    if (available_.load() > 0 || closed_.load()) {
        sleeping_.fetch_sub(1);
        return;
    }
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

    sleeper->WaitUntilWoken();
    lock.lock();
    sleeper->next = spare_;
    spare_ = sleeper;
}

void CompletionQueue::WakeOne() {
    std::unique_lock lock(sleepMutex_);
    Sleeper *sleeper = idle_;
    if (!sleeper)
        return; // it found the packet itself before it slept
    idle_ = sleeper->next;
    sleeping_.fetch_sub(1);
    lock.unlock();
    sleeper->Wake();
}

std::vector<CompletionPacket> CompletionQueue::Close() {
    std::vector<CompletionPacket> untaken;
    if (closed_.exchange(true))
        return untaken;
    // A post that saw the queue open finishes its push first.
    while (posting_.load() != 0)
        std::this_thread::yield();
    CompletionPacket packet;
    while (InQueue([&] { return packets_.pop(packet); }))
        untaken.push_back(packet);
    // Woken under the lock: a sleeper that wakes waits for it before it puts
    // itself back, so none is reused while this walks the list.
    std::lock_guard lock(sleepMutex_);
    while (Sleeper *sleeper = idle_) {
        idle_ = sleeper->next;
        sleeping_.fetch_sub(1);
        sleeper->Wake();
    }
    return untaken;
}

} // namespace ostrel::platform
