#pragma once
// A connection's descriptor while an extension call reads and writes it
// from the call's own thread. The connection closes its socket only after
// Reclaim, so that the number cannot be reused under the call; ShutDown
// wakes and fails the call's I/O from any thread, also when the network
// thread is the one inside the call.

#include <sys/socket.h>

#include <mutex>

namespace ostrel::host {

class LentDescriptor {
public:
    void Lend(int fd) noexcept {
        std::lock_guard lock(mutex_);
        fd_ = fd;
    }
    void Reclaim() noexcept {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }
    // For the call's thread while lent: it does not change until Reclaim.
    int Fd() const noexcept { return fd_; }
    void ShutDown() noexcept {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }

private:
    std::mutex mutex_;
    int fd_ = -1;
};

} // namespace ostrel::host
