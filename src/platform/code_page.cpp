#include "platform/code_page.h"

#include "platform/iconv_converter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace ostrel::platform {
namespace {

constexpr char16_t kReplacementCharacter = u'\uFFFD';

bool IsAscii(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c >= 0x80)
            return false;
    return true;
}

// Windows-1252 as glibc's iconv defines it, read once. The five bytes iconv
// leaves undefined map to the C1 controls of the same value, as on Windows.
// Plain arrays: nothing to free when the library is unloaded.
struct Windows1252 {
    std::array<char16_t, 256> toUtf16{};
    std::array<std::pair<char16_t, char>, 128> fromUtf16{}; // the upper half, by character

    Windows1252() {
        IconvConverter decoder("UTF-16LE", "CP1252");
        for (int b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            std::string unit = decoder.Convert(std::string_view(&byte, 1), 1, "");
            char16_t c = static_cast<char16_t>(b);
            if (unit.size() == 2)
                std::memcpy(&c, unit.data(), 2);
            toUtf16[b] = c;
            if (b >= 0x80)
                fromUtf16[b - 0x80] = {c, byte};
        }
        std::sort(fromUtf16.begin(), fromUtf16.end());
    }

    char Encode(char16_t c) const {
        auto it =
            std::lower_bound(fromUtf16.begin(), fromUtf16.end(), c,
                             [](const std::pair<char16_t, char> &entry, char16_t key) { return entry.first < key; });
        return it != fromUtf16.end() && it->first == c ? it->second : '?';
    }
};

struct CodePages {
    Windows1252 ansi;
    IconvConverterPool utf8Decoders{"UTF-16LE", "UTF-8"};
    IconvConverterPool utf8Encoders{"UTF-8", "UTF-16LE"};
};

CodePages &Pages() {
    // Never destroyed by the C++ run-time: at process exit its handlers run
    // before the library's own clean-up, which may still convert text.
    // ReleaseCodePages frees what the pools hold.
    alignas(CodePages) static unsigned char storage[sizeof(CodePages)];
    static CodePages *const pages = ::new (static_cast<void *>(storage)) CodePages();
    return *pages;
}

std::u16string FromUtf16Bytes(const std::string &bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

} // namespace

void LoadCodePages() {
    Pages();
}

void ReleaseCodePages() {
    Pages().utf8Decoders.Release();
    Pages().utf8Encoders.Release();
}

std::u16string AnsiToUtf16(std::string_view bytes) {
    const auto &table = Pages().ansi.toUtf16;
    std::u16string text(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text[i] = table[static_cast<unsigned char>(bytes[i])];
    return text;
}

std::string Utf16ToAnsi(std::u16string_view text) {
    std::string bytes(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        bytes[i] = c < 0x80 ? static_cast<char>(c) : Pages().ansi.Encode(c);
    }
    return bytes;
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
    if (IsAscii(bytes))
        return std::u16string(bytes.begin(), bytes.end());
    static constexpr char16_t replacement[] = {kReplacementCharacter};
    return FromUtf16Bytes(Pages().utf8Decoders.Convert(
        bytes, 1, std::string_view(reinterpret_cast<const char *>(replacement), sizeof replacement)));
}

std::string Utf16ToUtf8(std::u16string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
    if (ascii)
        return std::string(text.begin(), text.end());
    return Pages().utf8Encoders.Convert(std::string_view(reinterpret_cast<const char *>(text.data()), text.size() * 2),
                                        2, "\xEF\xBF\xBD");
}

} // namespace ostrel::platform
