#pragma once
// The forms of the group decoder; each writes exactly 3 * groups bytes and
// returns whether every symbol was below 0x80.

#include <cstddef>
#include <cstdint>

namespace ostrel::platform::base64 {

bool DecodeGroupsScalar(const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept;
#if defined(__x86_64__) || defined(__i386__)
bool DecodeGroupsSsse3(const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept;
bool DecodeGroupsAvx2(const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept;
#endif

} // namespace ostrel::platform::base64
