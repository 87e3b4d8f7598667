#pragma once
// What a client may spend on frames that cost the server work without
// asking anything of it: SETTINGS, PING, PRIORITY, frames of a type it does
// not know, and frames that carry nothing (an empty DATA, HEADERS or
// CONTINUATION that ends nothing). A token bucket: a burst, then a rate;
// a connection that spends past it is flooding and is closed. libnghttp2
// bounds the acknowledgements it queues for a client that does not read,
// and the streams reset per second; this bounds the rest.

#include <algorithm>
#include <chrono>

namespace ostrel::host {

class FrameBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kBurst = 200;
    static constexpr double kPerSecond = 100;

    // One such frame at `now`; false once the budget is spent.
    bool Spend(Clock::time_point now) noexcept {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        tokens_ = std::min(kBurst, tokens_ + std::max(0.0, seconds) * kPerSecond);
        if (tokens_ < 1)
            return false;
        tokens_ -= 1;
        return true;
    }

private:
    double tokens_ = kBurst;
    Clock::time_point last_ = Clock::now();
};

} // namespace ostrel::host
