#pragma once
// SIGUSR1 reopens the access log, as logrotate expects of a server after it
// has moved the file away. Heard on the control thread for as long as the
// object lives (without it the signal would end the process).

#include "access_log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace ostrel::host {

class LogReopenSignal {
public:
    LogReopenSignal(boost::asio::io_context &control, const AccessLog &accessLog);
    ~LogReopenSignal();
    LogReopenSignal(const LogReopenSignal &) = delete;
    LogReopenSignal &operator=(const LogReopenSignal &) = delete;

private:
    void Arm();

    boost::asio::signal_set signal_;
    const AccessLog &accessLog_;
};

} // namespace ostrel::host
