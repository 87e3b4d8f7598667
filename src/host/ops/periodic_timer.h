#pragma once
// Runs a task on the control thread every period, until stopped. Stop may
// come from any thread; the task runs no more once the stop has reached the
// control thread, and what it uses must outlive the control thread's work.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel::host {

class PeriodicTimer : public std::enable_shared_from_this<PeriodicTimer> {
public:
    PeriodicTimer(boost::asio::io_context &control, std::chrono::steady_clock::duration period,
                  std::function<void()> task);
    void Start();
    void Stop();

private:
    void Wait();

    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::function<void()> task_;
    bool stopped_ = false; // on the control thread
};

} // namespace ostrel::host
