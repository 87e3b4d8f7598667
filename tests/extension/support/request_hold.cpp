#include "request_hold.h"

namespace ostrel::testing {

void RequestHold::Attach(FakeEcb &ecb) {
    ecb.OnServerVariable([this](const std::string &name) {
        if (name != "REMOTE_ADDR")
            return;
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --held_;
    });
}

void RequestHold::WaitUntilHeld(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ >= count; });
}

void RequestHold::Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

} // namespace ostrel::testing
