// The header values that tus adds, as a client sends them: Upload-Metadata,
// Upload-Offset, Upload-Length and Upload-Checksum, one input part each.
// What is taken must read back the same: a number is its digits, and
// metadata written out again parses to the same pairs.

#include "fuzz_input.h"

#include <tus/tus_checksum.h>
#include <tus/tus_headers.h>

#include <cstdlib>
#include <string>

namespace {

std::string Base64(const std::string &bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

void CheckNumber(std::string_view text) {
    const auto value = ostrel::tus::ParseUploadNumber(text);
    if (!value)
        return;
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    if (std::to_string(*value) != text)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::tus;
    const auto parts = ostrel::fuzz::SplitInput(ostrel::fuzz::Bytes(data, size), 4);
    if (const auto metadata = TTusMetadata::Parse(parts[0])) {
        std::string written;
        for (const auto &[key, value] : metadata->Pairs())
            written += (written.empty() ? "" : ",") + key + " " + Base64(value);
        const auto again = TTusMetadata::Parse(written);
        if (!again || again->Pairs() != metadata->Pairs())
            std::abort();
    }
    CheckNumber(parts[1]);
    CheckNumber(parts[2]);
    if (const auto checksum = ParseUploadChecksum(parts[3])) {
        if (checksum->Digest.empty())
            std::abort();
        if (auto digest = TTusChecksum::ForAlgorithm(checksum->Algorithm)) {
            digest->Update(parts[0].data(), parts[0].size());
            digest->Matches(checksum->Digest);
        }
    }
    return 0;
}
