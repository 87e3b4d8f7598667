#include "platform/code_page.h"

#include "platform/iconv_converter.h"

#include <array>
#include <cstring>
#include <unordered_map>

namespace ostrel::platform {
namespace {

constexpr char16_t kReplacementCharacter = u'\uFFFD';

bool IsAscii(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c >= 0x80) return false;
    return true;
}

// Windows-1252 as glibc's iconv defines it, read once. The five bytes iconv
// leaves undefined map to the C1 controls of the same value, as on Windows.
struct Windows1252 {
    std::array<char16_t, 256> toUtf16{};
    std::unordered_map<char16_t, char> fromUtf16;

    Windows1252() {
        IconvConverter decoder("UTF-16LE", "CP1252");
        for (int b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            std::string unit = decoder.Convert(std::string_view(&byte, 1), 1, "");
            char16_t c = static_cast<char16_t>(b);
            if (unit.size() == 2) std::memcpy(&c, unit.data(), 2);
            toUtf16[b] = c;
            if (b >= 0x80) fromUtf16.emplace(c, byte);
        }
    }
};

const Windows1252 &CodePage() {
    static const Windows1252 table;
    return table;
}

std::u16string FromUtf16Bytes(const std::string &bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

} // namespace

std::u16string AnsiToUtf16(std::string_view bytes) {
    const auto &table = CodePage().toUtf16;
    std::u16string text(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = table[static_cast<unsigned char>(bytes[i])];
    return text;
}

std::string Utf16ToAnsi(std::u16string_view text) {
    std::string bytes(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c < 0x80) {
            bytes[i] = static_cast<char>(c);
            continue;
        }
        const auto &reverse = CodePage().fromUtf16;
        auto it = reverse.find(c);
        bytes[i] = it == reverse.end() ? '?' : it->second;
    }
    return bytes;
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
    if (IsAscii(bytes)) return std::u16string(bytes.begin(), bytes.end());
    static constexpr char16_t replacement[] = {kReplacementCharacter};
    IconvConverter converter("UTF-16LE", "UTF-8");
    return FromUtf16Bytes(converter.Convert(
        bytes, 1, std::string_view(reinterpret_cast<const char *>(replacement), sizeof replacement)));
}

std::string Utf16ToUtf8(std::u16string_view text) {
    bool ascii = true;
    for (char16_t c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return std::string(text.begin(), text.end());
    IconvConverter converter("UTF-8", "UTF-16LE");
    return converter.Convert(std::string_view(reinterpret_cast<const char *>(text.data()), text.size() * 2), 2,
                             "\xEF\xBF\xBD");
}

} // namespace ostrel::platform
