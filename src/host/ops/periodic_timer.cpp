/*
 * Each expiry runs the task and only then arms the next wait, so runs do not overlap and the
 * period counts from the end of the last one.
 */
#include "ops/periodic_timer.h"

#include <boost/asio/post.hpp>

namespace ostrel::host {

PeriodicTimer::PeriodicTimer(boost::asio::io_context &control, std::chrono::steady_clock::duration period,
                             std::function<void()> task)
    : timer_(control), period_(period), task_(std::move(task)) {}

void PeriodicTimer::Start() {
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->Wait(); });
}

void PeriodicTimer::Stop() {
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
        self->stopped_ = true;
        self->timer_.cancel();
    });
}

void PeriodicTimer::Wait() {
    if (stopped_)
        return;
    timer_.expires_after(period_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // A wait that had expired before the cancel still comes with an empty ec, hence the flag.
        if (ec || self->stopped_)
            return;
        self->task_();
        self->Wait();
    });
}

} // namespace ostrel::host
