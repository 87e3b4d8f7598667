// The upload's Base64 decoder, over UTF-8 text (as the JSON layer keeps it)
// and over UTF-16 text. Decoding never writes more than three bytes for
// every four characters.

#include "fuzz_input.h"

#include <platform/json/utf8_scan.h>
#include <platform/mime/id_decoder_mime.h>
#include <platform/streams/memory_stream.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel::platform;
    const std::string_view bytes = ostrel::fuzz::Bytes(data, size);
    const TIdDecoderMIME decoder;
    try {
        if (IsValidUtf8(bytes)) {
            TMemoryStream out;
            decoder.DecodeStream(bytes, out);
            if (out.Size() > bytes.size() / 4 * 3 + 3)
                std::abort();
        }
        const std::u16string text = ostrel::fuzz::Utf16Units(bytes);
        TMemoryStream out;
        decoder.DecodeStream(std::u16string_view(text), out);
        if (out.Size() > text.size() / 4 * 3 + 3)
            std::abort();
    } catch (const std::exception &) {
        // Refused text is an error reply, not a fault.
    }
    return 0;
}
