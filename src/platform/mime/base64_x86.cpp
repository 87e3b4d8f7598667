// The vector forms of the group decoder, compiled for their instruction sets
// through target attributes so that the rest of the library stays portable.
#include "base64_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

namespace ostrel::platform::base64 {
namespace {

// Six-bit values of 16 symbols, zero where a symbol is outside the alphabet.
// The low and high nibble tables mark the classes of valid symbols; a symbol
// is valid when its two class masks share no bit. The roll table gives, by
// high nibble ("/" one step down), what to add to reach its value.
__attribute__((target("ssse3"))) inline __m128i Values16(__m128i in) {
    const __m128i lutLo =
        _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lutHi =
        _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i lo = _mm_and_si128(in, nibble);
    const __m128i invalid = _mm_and_si128(_mm_shuffle_epi8(lutLo, lo), _mm_shuffle_epi8(lutHi, hi));
    const __m128i isSlash = _mm_cmpeq_epi8(in, _mm_set1_epi8('/'));
    const __m128i values = _mm_add_epi8(in, _mm_shuffle_epi8(lutRoll, _mm_add_epi8(isSlash, hi)));
    return _mm_and_si128(values, _mm_cmpeq_epi8(invalid, _mm_setzero_si128()));
}

// Four six-bit values per 32-bit lane to three bytes, packed into the low 12.
__attribute__((target("ssse3"))) inline __m128i Pack16(__m128i values) {
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i triples = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    return _mm_shuffle_epi8(triples, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

__attribute__((target("avx2"))) inline __m256i Values32(__m256i in) {
    const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                           0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                             -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo = _mm256_and_si256(in, nibble);
    const __m256i invalid = _mm256_and_si256(_mm256_shuffle_epi8(lutLo, lo), _mm256_shuffle_epi8(lutHi, hi));
    const __m256i isSlash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
    const __m256i values = _mm256_add_epi8(in, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, hi)));
    return _mm256_and_si256(values, _mm256_cmpeq_epi8(invalid, _mm256_setzero_si256()));
}

// Packs each 128-bit half to 12 bytes and joins the halves: 24 bytes.
__attribute__((target("avx2"))) inline __m256i Pack32(__m256i values) {
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i triples = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed =
        _mm256_shuffle_epi8(triples, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0,
                                                      6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

} // namespace

// Each step stores a whole vector of which only the first three quarters are
// output, so the loops stop while the store still fits inside `out`.
__attribute__((target("ssse3"))) bool DecodeGroupsSsse3(const std::uint8_t *symbols, std::size_t groups,
                                                        std::uint8_t *out) noexcept {
    __m128i seen = _mm_setzero_si128();
    while (groups >= 6) { // 16 symbols in, 16 bytes stored (12 kept); 18 bytes of room
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(symbols));
        seen = _mm_or_si128(seen, in);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), Pack16(Values16(in)));
        symbols += 16;
        out += 12;
        groups -= 4;
    }
    return DecodeGroupsScalar(symbols, groups, out) && _mm_movemask_epi8(seen) == 0;
}

__attribute__((target("avx2"))) bool DecodeGroupsAvx2(const std::uint8_t *symbols, std::size_t groups,
                                                      std::uint8_t *out) noexcept {
    __m256i seen = _mm256_setzero_si256();
    while (groups >= 22) { // two steps of 32 symbols; the second store ends within 66 bytes
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(symbols));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(symbols + 32));
        seen = _mm256_or_si256(seen, _mm256_or_si256(a, b));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), Pack32(Values32(a)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 24), Pack32(Values32(b)));
        symbols += 64;
        out += 48;
        groups -= 16;
    }
    return DecodeGroupsSsse3(symbols, groups, out) && _mm256_movemask_epi8(seen) == 0;
}

} // namespace ostrel::platform::base64

#endif
