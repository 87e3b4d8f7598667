#pragma once
// Splits one fuzzer input into parts at a separator byte, so that a target
// taking several texts gets them from one input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::fuzz {

inline std::string_view Bytes(const std::uint8_t *data, std::size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// At most `count` parts: the last one keeps any further separators.
inline std::vector<std::string_view> SplitInput(std::string_view input, std::size_t count, char separator = '\xff') {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const auto at = input.find(separator);
        if (at == std::string_view::npos)
            break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    parts.push_back(input);
    parts.resize(count);
    return parts;
}

// Two bytes make one UTF-16 code unit (little-endian), so that every code
// unit, lone surrogates included, can reach a target that takes UTF-16.
inline std::u16string Utf16Units(std::string_view bytes) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    return text;
}

} // namespace ostrel::fuzz
