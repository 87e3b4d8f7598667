#pragma once
// The server's figures for an operator: counters and gauges that the
// network threads and the extension's threads bump while they work, and a
// snapshot of them for the metrics endpoint. Every update is one relaxed
// atomic operation on a field of its own cache line: no lock, no
// allocation, and threads that count different things do not contend.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel::host {

// Upper bounds of the request duration histogram, in seconds; a last
// bucket without a bound (+Inf) takes the rest.
inline constexpr std::array<double, 12> kDurationBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                        0.05,   0.1,   0.25,   0.5,   1.0,  5.0};

// The protocols a request may come by.
enum class WireProtocol : std::uint8_t { Http1, Http2 };
inline constexpr std::size_t kWireProtocols = 2;

struct MetricsSnapshot {
    std::array<std::uint64_t, 5> repliesByClass{}; // 1xx..5xx
    std::array<std::uint64_t, kWireProtocols> repliesByProtocol{};
    std::uint64_t http2ConnectionsCut = 0;
    std::uint64_t requestsInFlight = 0;
    std::uint64_t connectionsOpen = 0;
    std::uint64_t connectionsAccepted = 0;
    // Closed to make room at the connection limit, by what they were doing.
    std::uint64_t evictedIdle = 0;
    std::uint64_t evictedHead = 0;
    std::uint64_t evictedBody = 0;
    std::uint64_t evictedReply = 0;
    std::uint64_t requestBytes = 0;
    std::uint64_t replyBytes = 0;
    // Held in temporary files (bodies past memory, replies for slow
    // clients), and the most they may take.
    std::uint64_t temporaryDiskBytes = 0;
    std::uint64_t temporaryDiskLimit = 0;
    // Replies whose client was dropped since every call that may wait for a
    // slow client already did.
    std::uint64_t replyWaitsRefused = 0;
    std::array<std::uint64_t, kDurationBounds.size() + 1> durationBuckets{}; // not cumulative
    std::uint64_t durationCount = 0;
    double durationSeconds = 0;
    std::uint64_t uploadsStored = 0;
    std::uint64_t uploadsFailed = 0;
    std::uint64_t extensionQueued = 0;
    // As the extension counts them; none when it offers no count.
    std::optional<std::uint64_t> restSessionsOpen;
};

class Metrics {
public:
    using Clock = std::chrono::steady_clock;

    // A request head has been read; the request counts as in flight until
    // RequestEnded.
    void RequestStarted() noexcept { Add(inFlight_, 1); }
    // Its reply has gone (or the connection ended under it). status 0: no
    // reply was sent; it counts in no class and not in the durations.
    void RequestEnded(unsigned status, Clock::duration took) noexcept;
    // An answered request came by this protocol.
    void AnsweredBy(WireProtocol protocol) noexcept { Add(repliesByProtocol_[static_cast<std::size_t>(protocol)], 1); }
    // An HTTP/2 connection closed for breaking the protocol or its bounds.
    void Http2ConnectionCut() noexcept { Add(http2ConnectionsCut_, 1); }

    void RequestBytes(std::uint64_t bytes) noexcept { Add(requestBytes_, bytes); }
    void ReplyBytes(std::uint64_t bytes) noexcept { Add(replyBytes_, bytes); }

    void ConnectionAccepted() noexcept { Add(connectionsAccepted_, 1); }

    // What the extension reports (HSE_REQ_OSTREL_UPLOAD, and the queue it holds).
    void UploadFinished(bool stored) noexcept { Add(stored ? uploadsStored_ : uploadsFailed_, 1); }
    void ExtensionQueued() noexcept { Add(extensionQueued_, 1); }
    void ExtensionDequeued() noexcept { Sub(extensionQueued_, 1); }

    // connectionsOpen and the evictions are the caller's: the registry keeps them.
    MetricsSnapshot Snapshot() const noexcept;

private:
    struct alignas(64) Cell {
        std::atomic<std::uint64_t> value{0};
    };
    static void Add(Cell &cell, std::uint64_t n) noexcept { cell.value.fetch_add(n, std::memory_order_relaxed); }
    static void Sub(Cell &cell, std::uint64_t n) noexcept { cell.value.fetch_sub(n, std::memory_order_relaxed); }
    static std::uint64_t Get(const Cell &cell) noexcept { return cell.value.load(std::memory_order_relaxed); }

    std::array<Cell, 5> repliesByClass_;
    std::array<Cell, kWireProtocols> repliesByProtocol_;
    Cell http2ConnectionsCut_;
    Cell inFlight_;
    Cell connectionsAccepted_;
    Cell requestBytes_;
    Cell replyBytes_;
    std::array<Cell, kDurationBounds.size() + 1> durationBuckets_;
    Cell durationNanoseconds_;
    Cell uploadsStored_;
    Cell uploadsFailed_;
    Cell extensionQueued_;
};

// One connection's request in progress, as the metrics see it: from the
// first byte of its head to the end of its reply (or of the connection).
class RequestMeter {
public:
    bool Open() const noexcept { return open_; }
    void Begin(Metrics &metrics) noexcept {
        if (open_)
            return;
        open_ = true;
        headBytes_ = 0;
        start_ = Metrics::Clock::now();
        metrics.RequestStarted();
    }
    void HeadBytes(std::size_t bytes) noexcept { headBytes_ += bytes; }
    // Once per Begin; status 0: no reply went out.
    void End(Metrics &metrics, unsigned status, std::uint64_t bodyBytes) noexcept {
        if (!open_)
            return;
        open_ = false;
        metrics.RequestBytes(headBytes_ + bodyBytes);
        metrics.RequestEnded(status, Metrics::Clock::now() - start_);
    }

private:
    bool open_ = false;
    std::uint64_t headBytes_ = 0;
    Metrics::Clock::time_point start_;
};

} // namespace ostrel::host
