/*
 * The handler counts each signal and keeps the latest under the mutex, then wakes Wait. A signal
 * that comes before Wait is called is therefore not lost. Wait must not block the control thread,
 * which has to run the handler.
 */
#include "ops/stop_signals.h"

#include "config/options.h"

#include <csignal>
#include <string>

namespace ostrel::host {

namespace {

std::string_view SignalName(int signal) {
    return signal == SIGTERM ? "SIGTERM" : "SIGINT";
}

} // namespace

StopSignals::StopSignals(boost::asio::io_context &control, const Log &log)
    : log_(log), signals_(control, SIGINT, SIGTERM) {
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

std::string_view StopSignals::Wait(std::chrono::milliseconds drainTime, std::atomic<bool> &draining) {
    std::unique_lock lock(mutex_);
    signalled_.wait(lock, [&] { return count_ > 0; });
    if (last_ != SIGTERM || drainTime.count() <= 0)
        return SignalName(last_);
    draining = true;
    log_.Info("SIGTERM: draining for " + SecondsText(drainTime) + " s while /healthz answers 503");
    // The lock is held since the first wait returned, so seen covers what has come so far: with
    // seen at 1, the next signal makes count_ 2 and ends the drain.
    const unsigned seen = count_;
    if (signalled_.wait_for(lock, drainTime, [&] { return count_ > seen; })) {
        log_.Info(std::string(SignalName(last_)) + ": drain cut short");
        return SignalName(last_);
    }
    return "SIGTERM";
}

} // namespace ostrel::host
