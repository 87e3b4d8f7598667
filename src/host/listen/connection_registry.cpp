/*
 * Keeps a list entry for each open connection and picks which to close when room is needed. The
 * list iterator is the connection's token: it stays valid while other entries come and go, so a
 * stage can be reported through the entry's atomics without the lock. mutex_ guards the list and
 * the eviction marks, and is released before a connection or the removal callback is called, so
 * that these may call back in. Evict marks an entry; EvictionEnded without a close, Rebind or
 * Remove ends the mark, and evicting_ counts the marked ones.
 */
#include "listen/connection_registry.h"

#include <algorithm>
#include <vector>

namespace ostrel::host {

namespace {

std::int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void ConnectionRegistry::Occupancy::Enter(ConnectionStage stage) noexcept {
    // Relaxed stores may be seen in another order, so Evict can judge by a mix of old and new
    // values; the connection's own Evict has the last word.
    since_.store(NowNanoseconds(), std::memory_order_relaxed);
    // Bytes and start time begin anew together, so the rate covers this stage alone.
    if (stage == ConnectionStage::Body || stage == ConnectionStage::Sending)
        bytes_.store(0, std::memory_order_relaxed);
    stage_.store(stage, std::memory_order_relaxed);
}

ConnectionRegistry::Token ConnectionRegistry::Add(std::weak_ptr<RegisteredConnection> connection) {
    std::lock_guard lock(mutex_);
    connections_.emplace_front(std::move(connection));
    connections_.front().occupancy.Enter(ConnectionStage::Head);
    count_.fetch_add(1, std::memory_order_relaxed);
    return connections_.begin();
}

void ConnectionRegistry::Rebind(Token token, std::weak_ptr<RegisteredConnection> connection) {
    std::lock_guard lock(mutex_);
    token->connection = std::move(connection);
    // An eviction asked of the object before is not the new one's.
    if (token->occupancy.evicting_) {
        // The opener's posted Evict returns without a word once it has handed over, so the mark
        // must end here; left set, it would keep the entry out of Staying and of later evictions.
        token->occupancy.evicting_ = false;
        evicting_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void ConnectionRegistry::Remove(Token token) {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        // Leaves both counts together: 10 open with 2 marked makes 8 staying, and after one marked
        // goes, 9 less 1 is still 8.
        if (token->occupancy.evicting_)
            evicting_.fetch_sub(1, std::memory_order_relaxed);
        connections_.erase(token);
        count_.fetch_sub(1, std::memory_order_relaxed);
        if (connections_.empty())
            emptied_.notify_all();
        // Copied under the lock, as OnRemoved may replace it meanwhile.
        callback = onRemoved_;
    }
    if (callback)
        callback();
}

ConnectionRegistry::Occupancy &ConnectionRegistry::OccupancyOf(Token token) noexcept {
    return token->occupancy;
}

void ConnectionRegistry::OnRemoved(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onRemoved_ = std::move(callback);
}

void ConnectionRegistry::ForEach(const std::function<void(RegisteredConnection &)> &action) {
    // Declared outside the locked block: letting go of a last reference may run a destructor that
    // calls Remove, which takes mutex_.
    std::vector<std::shared_ptr<RegisteredConnection>> alive;
    {
        std::lock_guard lock(mutex_);
        alive.reserve(connections_.size());
        for (const auto &entry : connections_)
            if (auto strong = entry.connection.lock())
                alive.push_back(std::move(strong));
    }
    for (const auto &connection : alive)
        action(*connection);
}

bool ConnectionRegistry::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Returns at once when already empty, and false if connections remain at the deadline.
    return emptied_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

std::size_t ConnectionRegistry::InStage(ConnectionStage stage) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [stage](const Entry &entry) {
            return entry.occupancy.stage_.load(std::memory_order_relaxed) == stage;
        }));
}

std::size_t ConnectionRegistry::Evict(std::size_t most) {
    struct Candidate {
        Entry *entry;
        int rank;         // by stage: lower goes first
        double deserving; // within a stage: lower goes first
    };
    std::vector<std::shared_ptr<RegisteredConnection>> chosen;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t now = NowNanoseconds();
        std::vector<Candidate> candidates;
        for (Entry &entry : connections_) {
            // Already asked; choosing it again would free no further slot and count it twice.
            if (entry.occupancy.evicting_)
                continue;
            const auto stage = entry.occupancy.stage_.load(std::memory_order_relaxed);
            const auto since = static_cast<double>(entry.occupancy.since_.load(std::memory_order_relaxed));
            switch (stage) {
            case ConnectionStage::Closing:
                candidates.push_back({&entry, 0, since});
                break;
            case ConnectionStage::Idle:
                candidates.push_back({&entry, 1, since}); // longest idle first
                break;
            case ConnectionStage::Head:
                candidates.push_back({&entry, 2, since}); // longest in its head first
                break;
            case ConnectionStage::Body:
            case ConnectionStage::Sending: {
                // Slowest first, bodies and replies alike: bytes per second so far.
                const double seconds = std::max(1e-3, (static_cast<double>(now) - since) / 1e9);
                const auto bytes = static_cast<double>(entry.occupancy.bytes_.load(std::memory_order_relaxed));
                candidates.push_back({&entry, 3, bytes / seconds});
                break;
            }
            case ConnectionStage::Busy:
                break;
            }
        }
        // Capped, or the sort's middle would lie past the end.
        const std::size_t n = std::min(most, candidates.size());
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end(),
                          [](const Candidate &a, const Candidate &b) {
                              // Stage outweighs everything else: a connection idle for 1 s goes
                              // before one that has been 20 s in its head.
                              return a.rank != b.rank ? a.rank < b.rank : a.deserving < b.deserving;
                          });
        for (std::size_t i = 0; i < n; ++i) {
            // An object already being destroyed cannot be locked; it is passed over with no other
            // in its place, so fewer than n may be asked.
            if (auto connection = candidates[i].entry->connection.lock()) {
                candidates[i].entry->occupancy.evicting_ = true;
                evicting_.fetch_add(1, std::memory_order_relaxed);
                chosen.push_back(std::move(connection));
            }
        }
    }
    for (const auto &connection : chosen)
        connection->Evict();
    return chosen.size();
}

void ConnectionRegistry::EvictionEnded(Token token, bool closed, ConnectionStage stage) {
    std::lock_guard lock(mutex_);
    // Only a connection that stays loses its mark. One that closed keeps it until Remove, or
    // Staying would count it again while it is going.
    if (!closed) {
        if (token->occupancy.evicting_) {
            token->occupancy.evicting_ = false;
            evicting_.fetch_sub(1, std::memory_order_relaxed);
        }
        return;
    }
    switch (stage) {
    case ConnectionStage::Head:
        ++evicted_.head;
        break;
    case ConnectionStage::Body:
        ++evicted_.body;
        break;
    case ConnectionStage::Sending:
        ++evicted_.reply;
        break;
    // Idle and Closing share one count.
    default:
        ++evicted_.idle;
        break;
    }
}

EvictionCounts ConnectionRegistry::Evictions() const {
    std::lock_guard lock(mutex_);
    return evicted_;
}

} // namespace ostrel::host
