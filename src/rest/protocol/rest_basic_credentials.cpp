#include "rest/protocol/rest_basic_credentials.h"

#include "rest/protocol/rest_ascii.h"

#include <platform/mime/id_decoder_mime.h>

namespace ostrel::rest {
std::string BasicUserName(std::string_view authorization) {
    const std::size_t blank = authorization.find(' ');
    if (blank == std::string_view::npos || !AsciiSameText(authorization.substr(0, blank), "basic"))
        return {};
    std::string_view encoded = authorization.substr(blank + 1);
    while (!encoded.empty() && encoded.front() == ' ')
        encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ')
        encoded.remove_suffix(1);
    for (unsigned char c : encoded)
        if (c >= 0x80)
            return {}; // the decoder takes well-formed UTF-8 only; Base64 is ASCII
    platform::TMemoryStream decoded;
    platform::TIdDecoderMIME().DecodeStream(encoded, decoded);
    const std::string credentials(reinterpret_cast<const char *>(decoded.Memory()), decoded.Size());
    return credentials.substr(0, credentials.find(':'));
}

} // namespace ostrel::rest
