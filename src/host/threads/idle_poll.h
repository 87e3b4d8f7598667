#pragma once
// Whether a network thread that has run out of work polls for more before
// it sleeps. Waking a sleeping thread costs more than polling for a few
// microseconds, so polling pays while work comes back that soon; when it
// comes more seldom, each poll is processor time spent for nothing. The
// policy weighs the thread's recent idle spells, short enough or not, and
// polls only while enough of them were short. One per thread, no lock.

#include <chrono>

namespace ostrel::host {

class IdlePoll {
public:
    // A short spell saves a wake-up, which costs more than a poll that
    // finds nothing: polling goes on while at least one spell in
    // kShortGain + 1 is short, and starts after one.
    static constexpr int kShortGain = 3;
    static constexpr int kCreditToPoll = kShortGain;
    static constexpr int kMostCredit = 4 * kShortGain;

    // pollFor zero: never poll.
    explicit IdlePoll(std::chrono::microseconds pollFor) noexcept : pollFor_(pollFor) {}

    // How long to poll when the thread next runs out of work; zero: sleep at once.
    std::chrono::microseconds PollFor() const noexcept {
        return credit_ >= kCreditToPoll ? pollFor_ : std::chrono::microseconds(0);
    }
    // The thread had no work for this long, polling or asleep.
    void Idled(std::chrono::nanoseconds spell) noexcept;

private:
    std::chrono::microseconds pollFor_;
    int credit_ = 0;
};

} // namespace ostrel::host
