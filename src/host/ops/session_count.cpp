/*
 * One mutex guards the function, its context and the closed flag, so an offer, a count and the
 * close cannot overlap.
 */
#include "ops/session_count.h"

namespace ostrel::host {

bool ExtensionSessionCount::Offer(const OSTREL_SESSION_COUNT &offer) noexcept {
    // A larger cbSize passes, so a longer structure is accepted.
    if (offer.cbSize < sizeof offer || !offer.CountSessions)
        return false;
    std::lock_guard guard(mutex_);
    if (closed_ || count_)
        return false;
    count_ = offer.CountSessions;
    context_ = offer.lpContext;
    return true;
}

std::optional<std::uint64_t> ExtensionSessionCount::Read() const noexcept {
    // Held across the call, so that Close waits for it.
    std::lock_guard guard(mutex_);
    std::uint64_t count = 0;
    if (!count_ || !count_(context_, &count))
        return std::nullopt;
    return count;
}

void ExtensionSessionCount::Close() noexcept {
    std::lock_guard guard(mutex_);
    // Clearing count_ alone would let a later Offer in.
    closed_ = true;
    count_ = nullptr;
    context_ = nullptr;
}

} // namespace ostrel::host
