#pragma once
// One deadline for whatever operation a connection has in progress on its
// socket: when it passes, the socket's operations are cancelled and the
// connection reads the cancellation as beast::error::timeout.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace ostrel::host {

class DeadlineTimer {
public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineTimer(boost::asio::ip::tcp::socket &socket);

    // owner is kept alive by the pending wait; it owns this timer.
    void Arm(Clock::time_point at, const std::shared_ptr<void> &owner);
    void Arm(Clock::duration within, const std::shared_ptr<void> &owner) { Arm(Clock::now() + within, owner); }
    void Disarm() noexcept;
    // For good: no wait that is still pending acts any more.
    void Stop() noexcept;

    // Turns the cancellation of an operation by a passed deadline into timeout.
    void NoteTimeout(boost::beast::error_code &ec) const noexcept {
        if (ec && timedOut_)
            ec = boost::beast::error::timeout;
    }

private:
    void WaitFor(Clock::time_point at, const std::shared_ptr<void> &owner);

    boost::asio::ip::tcp::socket &socket_;
    boost::asio::steady_timer timer_;
    unsigned generation_ = 0;
    std::optional<Clock::time_point> at_; // none while disarmed
    bool waiting_ = false;
    bool timedOut_ = false;
    bool stopped_ = false;
};

} // namespace ostrel::host
