#pragma once
// Holds requests inside the server's callbacks: a request attached here
// waits in its read of REMOTE_ADDR (which every dispatch makes, with its web
// module lent) until the hold is released.

#include "fake_ecb.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ostrel::testing {

class RequestHold {
public:
    RequestHold() = default;
    ~RequestHold() { Release(); }
    RequestHold(const RequestHold &) = delete;
    RequestHold &operator=(const RequestHold &) = delete;

    void Attach(FakeEcb &ecb);
    // Until `count` requests are held at once.
    void WaitUntilHeld(std::size_t count);
    void Release();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    bool released_ = false;
};

} // namespace ostrel::testing
