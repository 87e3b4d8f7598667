#pragma once
// The stop signals, heard on the control thread. SIGINT stops at once.
// SIGTERM stops after the drain time when one is set: meanwhile the server
// goes on serving and only its health check says that it is going (so that
// a load balancer takes it out first); a further stop signal ends the drain
// early. The drain and its end are logged.

#include "ops/log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace ostrel::host {

class StopSignals {
public:
    StopSignals(boost::asio::io_context &control, const Log &log);
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Blocks until it is time to stop; the name of the signal that ended the
    // wait ("SIGTERM"). draining is set for the drain.
    std::string_view Wait(std::chrono::milliseconds drainTime, std::atomic<bool> &draining);

private:
    void Arm();

    const Log &log_;
    boost::asio::signal_set signals_;
    std::mutex mutex_;
    std::condition_variable signalled_;
    unsigned count_ = 0;
    int last_ = 0;
};

} // namespace ostrel::host
