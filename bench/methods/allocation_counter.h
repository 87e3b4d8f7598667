#pragma once
// Counts the bytes held through operator new in this program, their peak,
// and the allocations made.

#include <cstddef>

namespace ostrel::bench {

std::size_t HeldBytes() noexcept;
std::size_t PeakHeldBytes() noexcept;
// Starts a new peak at what is held now.
void ResetPeak() noexcept;
// Allocations through operator new since the program started.
std::size_t AllocationCount() noexcept;

} // namespace ostrel::bench
