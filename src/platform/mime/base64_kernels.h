#pragma once
// The forms of the group decoder; each writes exactly 3 * groups bytes.

#include <cstddef>
#include <cstdint>

namespace ostrel::platform::base64 {

void DecodeGroupsScalar(const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept;
#if defined(__x86_64__) || defined(__i386__)
void DecodeGroupsSsse3(const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept;
void DecodeGroupsAvx2(const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept;
#endif

} // namespace ostrel::platform::base64
