#include "threads/idle_poll.h"

#include <algorithm>

namespace ostrel::host {

void IdlePoll::Idled(std::chrono::nanoseconds spell) noexcept {
    if (pollFor_.count() == 0)
        return;
    // A spell slept through counts with the wake-up in it, which errs
    // towards sleeping.
    credit_ = spell <= pollFor_ ? std::min(credit_ + kShortGain, kMostCredit) : std::max(credit_ - 1, 0);
}

} // namespace ostrel::host
