#pragma once
// Runs an action on the control thread each time a signal comes, for as
// long as the object lives (without it the signal's default would apply).

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <functional>

namespace ostrel::host {

class SignalAction {
public:
    SignalAction(boost::asio::io_context &control, int signal, std::function<void()> action);
    ~SignalAction();
    SignalAction(const SignalAction &) = delete;
    SignalAction &operator=(const SignalAction &) = delete;

private:
    void Arm();

    boost::asio::signal_set signal_;
    std::function<void()> action_;
};

} // namespace ostrel::host
