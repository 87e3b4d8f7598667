/*
 * One wait hears one signal, so the handler runs the action and then arms the next.
 */
#include "ops/signal_action.h"

namespace ostrel::host {

SignalAction::SignalAction(boost::asio::io_context &control, int signal, std::function<void()> action)
    : signal_(control, signal), action_(std::move(action)) {
    Arm();
}

SignalAction::~SignalAction() {
    // With an error_code, cancel does not throw out of the destructor.
    boost::system::error_code ec;
    signal_.cancel(ec);
}

void SignalAction::Arm() {
    signal_.async_wait([this](boost::system::error_code ec, int) {
        if (ec)
            return; // cancelled: this may be gone
        action_();
        Arm();
    });
}

} // namespace ostrel::host
