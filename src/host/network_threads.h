#pragma once
// The network threads: one io_context per thread, so that a connection's
// handlers all run on one thread without a strand and the threads do not
// contend for a shared scheduler. New connections are spread round-robin.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::host {

class NetworkThreads {
public:
    explicit NetworkThreads(std::size_t count);
    ~NetworkThreads();
    NetworkThreads(const NetworkThreads &) = delete;
    NetworkThreads &operator=(const NetworkThreads &) = delete;

    boost::asio::io_context &First() noexcept { return *contexts_.front(); }
    boost::asio::io_context &Next() noexcept;

    void Start();
    // Lets the threads end once their contexts are stopped; joins them.
    void Stop();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

} // namespace ostrel::host
