/*
 * One atomic integer holds both the count of hand-offs and the two modes, so any thread can move
 * it without a lock. Once it is kThreads, nothing here leads back to inline calls.
 */
#include "exchange/call_placement.h"

#include <string>

namespace ostrel::host {

void CallPlacement::NoteHandOff() noexcept {
    int seen = state_.load(std::memory_order_relaxed);
    if (seen == kInline) {
        // Read first: the common case writes nothing shared.
        if (slowScore_.load(std::memory_order_relaxed) > 0)
            slowScore_.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    // A failed exchange reloads seen, so a StopInline that comes between turns it negative and
    // ends the loop.
    while (seen >= 0) {
        const int next = seen + 1 >= kHandOffsToProve ? kInline : seen + 1;
        if (state_.compare_exchange_weak(seen, next, std::memory_order_relaxed))
            return;
    }
}

void CallPlacement::NoteSlowInline() noexcept {
    // fetch_add returns the score before the addition, hence the second kSlowCost: from 0, the
    // fourth slow return in a row gives 64 and stays, the fifth gives 80.
    if (slowScore_.fetch_add(kSlowCost, std::memory_order_relaxed) + kSlowCost > kSlowBudget)
        StopInline("often takes long to hand requests off");
}

void CallPlacement::StopInline(std::string_view why) noexcept {
    if (state_.exchange(kThreads, std::memory_order_relaxed) != kInline)
        return;
    try {
        log_.Info("the extension " + std::string(why) + "; calling it from the server threads from now on");
    } catch (...) {
    }
}

} // namespace ostrel::host
