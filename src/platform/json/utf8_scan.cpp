#include "platform/json/utf8_scan.h"

#include "rapidjson_private.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::platform {
namespace {

// A bounded byte stream for RapidJSON's validator; past the end it reads a
// zero byte, which ends any sequence as malformed.
class TBoundedStream {
public:
    using Ch = char;
    TBoundedStream(const char *begin, const char *end) : p_(begin), end_(end) {}
    Ch Peek() const { return p_ == end_ ? '\0' : *p_; }
    Ch Take() { return p_ == end_ ? '\0' : *p_++; }
    std::size_t Tell() const { return 0; }
    bool AtEnd() const { return p_ == end_; }

private:
    const char *p_;
    const char *end_;
};

class TDiscard {
public:
    using Ch = char;
    void Put(Ch) {}
};

} // namespace

bool IsAscii(std::string_view bytes) noexcept {
    const char *p = bytes.data();
    std::size_t n = bytes.size();
#if defined(__SSE2__)
    // 64 bytes a step: or them together and look at the top bits once.
    __m128i any = _mm_setzero_si128();
    for (; n >= 64; p += 64, n -= 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
        any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
    }
    if (_mm_movemask_epi8(any) != 0)
        return false;
#endif
    std::uint64_t word = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        word |= chunk;
    }
    for (; n > 0; ++p, --n)
        word |= static_cast<unsigned char>(*p);
    return (word & 0x8080808080808080ull) == 0;
}

TTextTraits ScanTextTraits(std::string_view bytes) noexcept {
    const char *p = bytes.data();
    std::size_t n = bytes.size();
    bool high = false, backslash = false;
#if defined(__SSE2__)
    const __m128i slash = _mm_set1_epi8('\\');
    __m128i any = _mm_setzero_si128(), slashes = _mm_setzero_si128();
    for (; n >= 32; p += 32, n -= 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        any = _mm_or_si128(any, _mm_or_si128(a, b));
        slashes = _mm_or_si128(slashes, _mm_or_si128(_mm_cmpeq_epi8(a, slash), _mm_cmpeq_epi8(b, slash)));
    }
    high = _mm_movemask_epi8(any) != 0;
    backslash = _mm_movemask_epi8(slashes) != 0;
#endif
    for (; n > 0; ++p, --n) {
        high |= static_cast<unsigned char>(*p) >= 0x80;
        backslash |= *p == '\\';
    }
    return {!high, backslash};
}

bool IsValidUtf8(std::string_view bytes) noexcept {
    TBoundedStream stream(bytes.data(), bytes.data() + bytes.size());
    TDiscard sink;
    while (!stream.AtEnd()) {
        if (static_cast<unsigned char>(stream.Peek()) < 0x80) {
            stream.Take();
            continue;
        }
        if (!ostrel_rapidjson::UTF8<>::Validate(stream, sink))
            return false;
    }
    return true;
}

} // namespace ostrel::platform
