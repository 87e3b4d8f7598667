#pragma once
// The header values that tus adds to HTTP, read strictly: a value that does
// not follow the protocol's grammar is refused whole, never half taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::tus {

// Upload-Offset and Upload-Length: one or more decimal digits, nothing else.
// Nothing for any other text or a number beyond 64 bits.
std::optional<std::uint64_t> ParseUploadNumber(std::string_view text);

// Upload-Metadata: key/value pairs, keys unique and without blanks or
// commas, values strict Base64 (the blank before an empty one may go).
class TTusMetadata {
public:
    using TPair = std::pair<std::string, std::string>; // key, decoded value bytes

    // Nothing when the text breaks the grammar. Blanks around a pair are
    // allowed; an empty text is no pairs.
    static std::optional<TTusMetadata> Parse(std::string_view text);

    const std::vector<TPair> &Pairs() const noexcept { return pairs_; }
    // The decoded value of `key` (exact case), or nothing.
    std::optional<std::string_view> Value(std::string_view key) const;

private:
    std::vector<TPair> pairs_;
};

// Upload-Checksum: an algorithm name and the Base64 digest, one blank apart.
struct TTusChecksumHeader {
    std::string Algorithm; // lower case
    std::string Digest;    // decoded bytes
};
std::optional<TTusChecksumHeader> ParseUploadChecksum(std::string_view text);

// Strict Base64 (RFC 4648, standard alphabet, "=" fill only at the end, a
// length that is a multiple of four). Nothing for any other text.
std::optional<std::string> DecodeStrictBase64(std::string_view text);

} // namespace ostrel::tus
