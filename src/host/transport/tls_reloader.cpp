/*
 * Request and the destructor each set a flag under the mutex and wake the worker loop, which
 * clears the request flag before unlocking to load, so a request made during a load sets it again
 * and causes another pass.
 */
#include "transport/tls_reloader.h"

#include <pthread.h>

namespace ostrel::host {

TlsReloader::TlsReloader(TlsContext &tls, Report report)
    : tls_(tls), report_(std::move(report)), thread_([this] { Run(); }) {
    pthread_setname_np(thread_.native_handle(), "ostrel-tls-load");
}

TlsReloader::~TlsReloader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void TlsReloader::Request() {
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
    }
    wake_.notify_one();
}

void TlsReloader::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return requested_ || stopping_; });
        // Stopping wins over a pending request, which is then dropped without a report.
        if (stopping_)
            return;
        requested_ = false;
        lock.unlock();
        report_(tls_.Reload());
        lock.lock();
    }
}

} // namespace ostrel::host
