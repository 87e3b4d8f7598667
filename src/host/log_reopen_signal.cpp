/*
 * Waits for the signal on the control thread and reopens the access log each time it comes.
 */
#include "log_reopen_signal.h"

#include <csignal>
#include <cstdio>

namespace ostrel::host {

LogReopenSignal::LogReopenSignal(boost::asio::io_context &control, const AccessLog &accessLog)
    : signal_(control, SIGUSR1), accessLog_(accessLog) {
    Arm();
}

LogReopenSignal::~LogReopenSignal() {
    boost::system::error_code ec;
    signal_.cancel(ec);
}

void LogReopenSignal::Arm() {
    signal_.async_wait([this](boost::system::error_code ec, int) {
        if (ec)
            return;
        if (const std::string problem = accessLog_.Reopen(); !problem.empty())
            std::fprintf(stderr, "ostrel-host: %s; writing on to the old file\n", problem.c_str());
        // One wait hears one signal, so it is armed again, after a failed reopen as well.
        Arm();
    });
}

} // namespace ostrel::host
