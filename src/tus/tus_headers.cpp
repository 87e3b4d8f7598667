/*
 * Parses the values of tus request headers into numbers, metadata pairs and checksums. The parsers
 * are strict: a value that breaks the format gives nullopt as a whole, never a partial result, and
 * the caller turns that into an error answer. Metadata values and checksum digests both pass
 * through DecodeStrictBase64, and metadata keys and algorithm names share one character test.
 */
#include "tus/tus_headers.h"

#include <platform/ascii_case.h>
#include <platform/mime/base64_groups.h>

#include <algorithm>

namespace ostrel::tus {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool IsBase64Symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Visible ASCII but the comma, which separates pairs.
bool IsKeyCharacter(char c) {
    return c > ' ' && c < 0x7F && c != ',';
}

} // namespace

std::optional<std::uint64_t> ParseUploadNumber(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still
        // fits and gives UINT64_MAX; for the digit 6 the bound falls to 1844674407370955160, and
        // the text is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> DecodeStrictBase64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t fill = 0;
    // At most two '=' count as fill; a third is left in the range checked below and fails there.
    // For "TQ==" fill is 2, the one group decodes to three bytes, and the resize keeps one, "M".
    // Empty text gives an empty string, not nullopt.
    while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=')
        ++fill;
    if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(fill), IsBase64Symbol))
        return std::nullopt;
    const std::size_t groups = text.size() / 4;
    std::string bytes(groups * 3, '\0');
    // The fill adds zero bits, as any symbol outside the alphabet does there.
    platform::base64::DecodeGroups(reinterpret_cast<const std::uint8_t *>(text.data()), groups,
                                   reinterpret_cast<std::uint8_t *>(bytes.data()));
    bytes.resize(bytes.size() - fill);
    return bytes;
}

std::optional<TTusMetadata> TTusMetadata::Parse(std::string_view text) {
    TTusMetadata metadata;
    if (TrimBlanks(text).empty())
        return metadata;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view pair = TrimBlanks(text.substr(0, comma));
        const std::size_t blank = pair.find(' ');
        const std::string_view key = pair.substr(0, blank);
        const std::string_view encoded = blank == std::string_view::npos ? std::string_view() : pair.substr(blank + 1);
        // An empty key covers stray commas: "a," leaves an empty last pair and fails the whole
        // header. A key seen before fails it too, so Value has one answer for each key.
        if (key.empty() || !std::all_of(key.begin(), key.end(), IsKeyCharacter) || metadata.Value(key))
            return std::nullopt;
        // A key that stands alone has empty encoded text, which decodes to an empty value.
        std::optional<std::string> value = DecodeStrictBase64(encoded);
        if (!value)
            return std::nullopt;
        metadata.pairs_.emplace_back(std::string(key), std::move(*value));
        if (comma == std::string_view::npos)
            return metadata;
        text.remove_prefix(comma + 1);
    }
}

std::optional<std::string_view> TTusMetadata::Value(std::string_view key) const {
    const auto pair = std::find_if(pairs_.begin(), pairs_.end(), [&](const TPair &p) { return p.first == key; });
    if (pair == pairs_.end())
        return std::nullopt;
    return pair->second;
}

std::optional<TTusChecksumHeader> ParseUploadChecksum(std::string_view text) {
    const std::size_t blank = text.find(' ');
    if (blank == 0 || blank == std::string_view::npos)
        return std::nullopt;
    const std::string_view algorithm = text.substr(0, blank);
    if (!std::all_of(algorithm.begin(), algorithm.end(), IsKeyCharacter))
        return std::nullopt;
    std::optional<std::string> digest = DecodeStrictBase64(text.substr(blank + 1));
    if (!digest || digest->empty())
        return std::nullopt;
    // The name is lowered because TTusChecksum::ForAlgorithm compares exactly: "SHA1" becomes
    // "sha1" and is found.
    return TTusChecksumHeader{platform::AsciiLowerCase(algorithm), std::move(*digest)};
}

} // namespace ostrel::tus
