#pragma once
// The inner loop of the Base64 decoder: whole groups of four symbols (one byte
// each) into three bytes each, by the standard alphabet ("+" and "/"). Any
// symbol outside the alphabet, the fill "=" included, adds zero bits; nothing
// is skipped or rejected. Vector forms are picked at run time.

#include <cstddef>
#include <cstdint>

namespace ostrel::platform::base64 {

enum class TKernel { Scalar, Ssse3, Avx2 };

bool Supported(TKernel kernel) noexcept;
// The fastest form this processor runs, chosen once.
TKernel Fastest() noexcept;

// Writes exactly 3 * groups bytes to `out`. Returns whether every symbol was
// below 0x80, which tells text that is one character per byte (ASCII) from
// UTF-8 beyond it without another pass over the text.
bool DecodeGroups(TKernel kernel, const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept;
bool DecodeGroups(const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept;

// The six bits of one symbol; zero outside the alphabet.
std::uint8_t SymbolValue(std::uint8_t symbol) noexcept;

} // namespace ostrel::platform::base64
