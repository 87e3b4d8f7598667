#include "transport/byte_budget.h"

#include <algorithm>

namespace ostrel::host {

bool ByteBudget::Take(std::uint64_t n) noexcept {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
        if (n > limit_ || used > limit_ - n)
            return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
}

std::uint64_t ByteBudget::Left() const noexcept {
    return limit_ - std::min(limit_, Used());
}

} // namespace ostrel::host
