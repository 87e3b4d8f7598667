#include "transport/deadline_timer.h"

namespace ostrel::host {

DeadlineTimer::DeadlineTimer(boost::asio::ip::tcp::socket &socket) : socket_(socket), timer_(socket.get_executor()) {}

void DeadlineTimer::Arm(Clock::time_point at, const std::shared_ptr<void> &owner) {
    if (stopped_)
        return;
    timedOut_ = false;
    at_ = at;
    // Deadlines mostly move later: a wait that ends no later than `at` is
    // kept and waits on from there when it ends, which spares the timer
    // queue a cancel and a new wait on every request.
    if (waiting_ && timer_.expiry() <= at)
        return;
    WaitFor(at, owner);
}

void DeadlineTimer::WaitFor(Clock::time_point at, const std::shared_ptr<void> &owner) {
    const unsigned generation = ++generation_;
    waiting_ = true;
    timer_.expires_at(at); // ends an earlier wait, whose generation is then stale
    timer_.async_wait([this, owner, generation](boost::beast::error_code ec) {
        if (generation != generation_)
            return;
        waiting_ = false;
        if (ec || !at_)
            return;
        if (Clock::now() < *at_) {
            WaitFor(*at_, owner);
            return;
        }
        at_.reset();
        timedOut_ = true;
        boost::beast::error_code ignored;
        socket_.cancel(ignored);
    });
}

void DeadlineTimer::Disarm() noexcept {
    // A wait still pending finds no deadline when it ends.
    at_.reset();
    timedOut_ = false;
}

void DeadlineTimer::Stop() noexcept {
    stopped_ = true;
    ++generation_;
    at_.reset();
    waiting_ = false;
    try {
        timer_.cancel();
    } catch (const boost::system::system_error &) {
        // Only a timer whose service is gone fails to cancel: no wait is left to stop.
    }
}

} // namespace ostrel::host
