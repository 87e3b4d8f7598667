/*
 * Tracks open connections as weak references in one mutex-guarded list; the token from Add is the
 * list iterator, which stays valid while other entries come and go, until Remove erases it.
 */
#include "connection_registry.h"

#include "connection.h"

#include <vector>

namespace ostrel::host {

ConnectionRegistry::Token ConnectionRegistry::Add(std::weak_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    connections_.push_front(std::move(connection));
    return connections_.begin();
}

void ConnectionRegistry::Remove(Token token) {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        connections_.erase(token);
        if (connections_.empty())
            emptied_.notify_all();
        // Copied under the lock but called after it is released, so the callback may use Count
        // without deadlocking.
        callback = onRemoved_;
    }
    if (callback)
        callback();
}

std::size_t ConnectionRegistry::Count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void ConnectionRegistry::OnRemoved(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onRemoved_ = std::move(callback);
}

void ConnectionRegistry::ForEach(const std::function<void(Connection &)> &action) {
    // Strong references keep each connection alive during its action and are dropped with the
    // mutex free, so Remove can run from either.
    std::vector<std::shared_ptr<Connection>> alive;
    {
        std::lock_guard lock(mutex_);
        alive.reserve(connections_.size());
        for (const auto &weak : connections_)
            if (auto strong = weak.lock())
                alive.push_back(std::move(strong));
    }
    for (const auto &connection : alive)
        action(*connection);
}

bool ConnectionRegistry::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

} // namespace ostrel::host
