#include "base64_kernels.h"

#include "platform/mime/base64_groups.h"

#include <array>

namespace ostrel::platform::base64 {
namespace {

constexpr std::array<std::uint8_t, 256> MakeValues() {
    std::array<std::uint8_t, 256> values{};
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
}

constexpr std::array<std::uint8_t, 256> kValues = MakeValues();

} // namespace

std::uint8_t SymbolValue(std::uint8_t symbol) noexcept {
    return kValues[symbol];
}

bool DecodeGroupsScalar(const std::uint8_t *symbols, std::size_t groups, std::uint8_t *out) noexcept {
    std::uint8_t seen = 0;
    for (; groups > 0; --groups, symbols += 4, out += 3) {
        seen |= symbols[0] | symbols[1] | symbols[2] | symbols[3];
        const std::uint32_t bits = std::uint32_t{kValues[symbols[0]]} << 18 | std::uint32_t{kValues[symbols[1]]} << 12 |
                                   std::uint32_t{kValues[symbols[2]]} << 6 | std::uint32_t{kValues[symbols[3]]};
        out[0] = static_cast<std::uint8_t>(bits >> 16);
        out[1] = static_cast<std::uint8_t>(bits >> 8);
        out[2] = static_cast<std::uint8_t>(bits);
    }
    return seen < 0x80;
}

} // namespace ostrel::platform::base64
