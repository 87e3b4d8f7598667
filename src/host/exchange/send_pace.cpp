/*
 * Turns the bytes taken and the time waited so far into the limit for the next wait.
 */
#include "exchange/send_pace.h"

#include <algorithm>

namespace ostrel::host {

std::chrono::milliseconds SendPace::NextWait() const noexcept {
    if (rate_ == 0)
        return timeout_;
    // Split so that sent_ is not multiplied whole: 2500 bytes at 1000 per second earn 2000 + 500
    // ms.
    const auto earned = std::chrono::milliseconds(sent_ / rate_ * 1000 + sent_ % rate_ * 1000 / rate_);
    const auto credit = timeout_ + earned - std::chrono::duration_cast<std::chrono::milliseconds>(waited_);
    return std::clamp(credit, std::chrono::milliseconds::zero(), timeout_);
}

} // namespace ostrel::host
