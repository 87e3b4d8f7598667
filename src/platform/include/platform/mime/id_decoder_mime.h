#pragma once
// Base64 text to bytes, by these rules: each UTF-16 code unit is one
// character; characters go in groups of four from the start and a trailing
// partial group is ignored; each group gives three bytes by the standard
// alphabet; after the last group, an "=" as its last character drops the
// last byte, and a second "=" before it drops one more. Nothing is skipped
// or rejected: any other character, "=" inside the text included, takes its
// place in its group and adds zero bits. Decoding never fails.

#include "platform/streams/memory_stream.h"

#include <string_view>

namespace ostrel::platform {

class TIdDecoderMIME {
public:
    // Writes the bytes at the stream's position and moves past them.
    void DecodeStream(std::u16string_view text, TMemoryStream &destination) const;
    // The same for text held as UTF-8, as the JSON layer keeps it: each UTF-16
    // code unit that it stands for counts as one character. ASCII text, the
    // usual case, is decoded straight from its bytes. `utf8Text` must be
    // well-formed UTF-8.
    void DecodeStream(std::string_view utf8Text, TMemoryStream &destination) const;
};

} // namespace ostrel::platform
