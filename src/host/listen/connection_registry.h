#pragma once
// The open connections, so that shutdown can reach them and the listener
// can keep to the connection limit. Each connection says which stage it is
// in and since when; at the limit the listener has the registry close those
// that deserve their slot least, as nginx reuses its idle connections:
// lingering ones first, then the longest idle keep-alive connections, then
// those longest in their head, then the slowest transfers: bodies being
// received, and replies whose call has ended still being sent. A request
// inside the extension is never chosen.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace ostrel::host {

enum class ConnectionStage : std::uint8_t {
    Head,    // before a request's head is complete (a new connection too)
    Body,    // receiving a body the call has not started on, or skipping one
    Busy,    // inside the extension, or writing the head it left
    Sending, // what a reply's ended call left for a client that reads slowly
    Idle,    // keep-alive, waiting for the next request
    Closing, // lingering after the reply
};

struct EvictionCounts {
    std::uint64_t idle = 0; // idle keep-alive and lingering connections
    std::uint64_t head = 0;
    std::uint64_t body = 0;
    std::uint64_t reply = 0; // still sending
    std::uint64_t Total() const noexcept { return idle + head + body + reply; }
};

// What the registry asks of a connection. Its stage and since when it is
// in it, the connection reports through its Occupancy.
class RegisteredConnection {
public:
    // Shutdown: close now when no request is in progress, else after its reply.
    virtual void Drain() = 0;
    // Shutdown past its deadline: close whatever the state. Any thread.
    virtual void ForceClose() = 0;
    // At the connection limit, to make room: close unless a call has begun. Any thread.
    virtual void Evict() = 0;

protected:
    ~RegisteredConnection() = default;
};

class ConnectionRegistry {
    struct Entry;

public:
    // Where a connection tells the registry of its stage; valid while it is registered.
    class Occupancy {
    public:
        void Enter(ConnectionStage stage) noexcept;
        // Bytes moved in the Body or Sending stage, for its rate.
        void AddBytes(std::uint64_t n) noexcept { bytes_.fetch_add(n, std::memory_order_relaxed); }

    private:
        friend class ConnectionRegistry;
        std::atomic<ConnectionStage> stage_{ConnectionStage::Head};
        std::atomic<std::int64_t> since_{0}; // steady clock, nanoseconds
        std::atomic<std::uint64_t> bytes_{0};
        bool evicting_ = false; // under the registry's lock
    };
    using Token = std::list<Entry>::iterator;

    Token Add(std::weak_ptr<RegisteredConnection> connection);
    // The slot goes on with another connection object (an opened connection
    // handed to its protocol), keeping its stage and place.
    void Rebind(Token token, std::weak_ptr<RegisteredConnection> connection);
    void Remove(Token token);
    static Occupancy &OccupancyOf(Token token) noexcept;
    std::size_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

    // Called (outside the lock) whenever a connection has gone.
    void OnRemoved(std::function<void()> callback);

    void ForEach(const std::function<void(RegisteredConnection &)> &action);
    bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline);

    // Connections whose last reported stage is `stage`.
    std::size_t InStage(ConnectionStage stage) const;
    // Open connections that are not already being closed to make room.
    std::size_t Staying() const noexcept { return Count() - evicting_.load(std::memory_order_relaxed); }
    // Asks up to `most` connections, the least deserving first, to close;
    // returns how many were asked.
    std::size_t Evict(std::size_t most);
    // From the connection that was asked: whether it closed for it (a
    // connection that has meanwhile started a call stays).
    void EvictionEnded(Token token, bool closed, ConnectionStage stage);
    EvictionCounts Evictions() const;

private:
    struct Entry {
        explicit Entry(std::weak_ptr<RegisteredConnection> c) : connection(std::move(c)) {}
        std::weak_ptr<RegisteredConnection> connection;
        Occupancy occupancy;
    };

    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::list<Entry> connections_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> evicting_{0};
    EvictionCounts evicted_; // under the lock
    std::function<void()> onRemoved_;
};

} // namespace ostrel::host
