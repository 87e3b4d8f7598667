#include "threads/control_signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace ostrel::host {
namespace {

sigset_t ControlSignals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&set, signal);
    return set;
}

} // namespace

void BlockControlSignals() noexcept {
    const sigset_t set = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TakeControlSignalsHere() noexcept {
    const sigset_t set = ControlSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace ostrel::host
