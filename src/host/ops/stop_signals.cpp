#include "ops/stop_signals.h"

#include <csignal>

namespace ostrel::host {

StopSignals::StopSignals(boost::asio::io_context &control) : signals_(control, SIGINT, SIGTERM) {
    Arm();
}

StopSignals::~StopSignals() {
    boost::system::error_code ec;
    signals_.cancel(ec);
}

void StopSignals::Arm() {
    signals_.async_wait([this](boost::system::error_code ec, int signal) {
        if (ec)
            return;
        {
            std::lock_guard lock(mutex_);
            ++count_;
            last_ = signal;
        }
        signalled_.notify_all();
        Arm();
    });
}

void StopSignals::Wait(std::chrono::milliseconds drainTime, std::atomic<bool> &draining) {
    std::unique_lock lock(mutex_);
    signalled_.wait(lock, [&] { return count_ > 0; });
    if (last_ != SIGTERM || drainTime.count() <= 0)
        return;
    draining = true;
    const unsigned seen = count_;
    signalled_.wait_for(lock, drainTime, [&] { return count_ > seen; });
}

} // namespace ostrel::host
