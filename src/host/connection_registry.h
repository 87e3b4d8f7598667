#pragma once
// The open connections, so that shutdown can reach them and the listener
// can keep to the connection limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace ostrel::host {

class Connection;

class ConnectionRegistry {
public:
    using Token = std::list<std::weak_ptr<Connection>>::iterator;

    Token Add(std::weak_ptr<Connection> connection);
    void Remove(Token token);
    std::size_t Count() const;

    // Called (outside the lock) whenever a connection has gone.
    void OnRemoved(std::function<void()> callback);

    void ForEach(const std::function<void(Connection &)> &action);
    bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline);

private:
    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::list<std::weak_ptr<Connection>> connections_;
    std::function<void()> onRemoved_;
};

} // namespace ostrel::host
