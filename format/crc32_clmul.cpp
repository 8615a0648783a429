#include "crc32_clmul.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kvx::detail {

#if defined(__x86_64__)

bool haveClmul() {
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}

#define KVX_CLMUL __attribute__((target("pclmul,sse4.1")))

KVX_CLMUL static inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds acc 16 bytes forward onto next.
KVX_CLMUL static inline __m128i fold16(__m128i acc, __m128i next, __m128i k) {
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Folding constants for the reflected polynomial 0xEDB88320: each is
// x^n mod P, bit-reflected and shifted left by one, for n = 4*128+32 and
// 4*128-32 (fold by 64 bytes), 128+32 and 128-32 (fold by 16 bytes) and
// 64 (128 to 64 bits); then P itself and floor(x^64 / P) for the final
// Barrett reduction, both reflected.
KVX_CLMUL std::uint32_t crc32FoldClmul(std::uint32_t reg, const std::uint8_t* data,
                                       std::size_t length) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    length -= 64;

    // Four lanes of 16 bytes, each folded 64 bytes forward per step.
    while (length >= 64) {
        const __m128i l1 = _mm_clmulepi64_si128(x1, k1k2, 0x00);
        const __m128i l2 = _mm_clmulepi64_si128(x2, k1k2, 0x00);
        const __m128i l3 = _mm_clmulepi64_si128(x3, k1k2, 0x00);
        const __m128i l4 = _mm_clmulepi64_si128(x4, k1k2, 0x00);
        x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k1k2, 0x11), l1), load(data));
        x2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, k1k2, 0x11), l2), load(data + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, k1k2, 0x11), l3), load(data + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x4, k1k2, 0x11), l4), load(data + 48));
        data += 64;
        length -= 64;
    }

    // The four lanes into one, then the remaining 16-byte blocks.
    x1 = fold16(x1, x2, k3k4);
    x1 = fold16(x1, x3, k3k4);
    x1 = fold16(x1, x4, k3k4);
    while (length >= 16) {
        x1 = fold16(x1, load(data), k3k4);
        data += 16;
        length -= 16;
    }

    // 128 bits to 64.
    __m128i t = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00);
    x1 = _mm_xor_si128(x1, t);

    // Barrett reduction to 32 bits.
    t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef KVX_CLMUL

#else

bool haveClmul() { return false; }

std::uint32_t crc32FoldClmul(std::uint32_t reg, const std::uint8_t*, std::size_t) { return reg; }

#endif

}  // namespace kvx::detail
