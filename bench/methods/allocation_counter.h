#pragma once
// Counts the bytes held through operator new in this program, and their peak.

#include <cstddef>

namespace ostrel::bench {

std::size_t HeldBytes() noexcept;
std::size_t PeakHeldBytes() noexcept;
// Starts a new peak at what is held now.
void ResetPeak() noexcept;

} // namespace ostrel::bench
