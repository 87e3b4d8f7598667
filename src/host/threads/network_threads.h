#pragma once
// The network threads: one io_context per thread, so that a connection's
// handlers all run on one thread without a strand and the threads do not
// contend for a shared scheduler. New connections are spread round-robin.
// Accepting and signals have a thread of their own, which never carries a
// connection: a connection's thread may be inside the extension for a
// while (an inline call), and shutdown must still be heard then. A thread
// that runs out of work may poll a little before it sleeps (IdlePoll).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::host {

class NetworkThreads {
public:
    // count threads for connections, and the control thread; each polls
    // for up to pollFor before it sleeps, while that pays.
    NetworkThreads(std::size_t count, std::chrono::microseconds pollFor);
    ~NetworkThreads();
    NetworkThreads(const NetworkThreads &) = delete;
    NetworkThreads &operator=(const NetworkThreads &) = delete;

    // For the acceptor and the signals.
    boost::asio::io_context &Control() noexcept { return *contexts_.front(); }
    // For a new connection.
    boost::asio::io_context &Next() noexcept;

    void Start();
    // Stops the contexts and joins the threads. False when some did not end
    // within the time (a call inside the extension holds them); those are
    // left running, and the caller must end the process.
    bool Stop(std::chrono::milliseconds within = std::chrono::hours(24));

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // Runs one context's handlers until it is stopped.
    static void Run(boost::asio::io_context &io, std::chrono::microseconds pollFor);

    std::chrono::microseconds pollFor_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    std::mutex endedMutex_;
    std::condition_variable endedSignal_;
    std::size_t ended_ = 0;
};

} // namespace ostrel::host
