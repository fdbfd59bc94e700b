// PackBits (run-length) decoding of one row, shared by the composite and
// layer readers, and the placing of a plain plane row at a pixel stride.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Byte shuffles place a plane at stride 3; they are chosen at run time, so
// the build needs no flag beyond the baseline.
#define PXPSD_SHUFFLE_STRIDE3 1
#include <tmmintrin.h>
#endif

namespace pxpsd {

namespace detail {

#if defined(__SSE2__)
// Wide stores for the interleaved strides 3 and 4. Each one reads sixteen
// output bytes, replaces the bytes of this plane and writes the others back
// as they were, so it may only cover bytes up to the row's last sample of
// this plane: callers keep `left` (samples still to place at or after the
// store) above the samples one store spans.

// Byte k of a 48-byte span (16 pixels of 3 bytes) belongs to this plane
// when k % 3 == 0.
alignas(16) inline constexpr uint8_t kStride3Mask[48] = {
    255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255,
    0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0,
    0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};

inline void blend16(uint8_t* d, __m128i value, __m128i mask) {
    __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
    __m128i mixed = _mm_or_si128(_mm_andnot_si128(mask, old), _mm_and_si128(mask, value));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), mixed);
}

// Sets d[k * Step] = value for k < n, sixteen samples a step while more
// than sixteen remain, the rest one by one; returns the samples done.
template <size_t Step>
inline size_t fillWide(uint8_t* d, uint8_t value, size_t n) {
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    size_t k = 0;
    if constexpr (Step == 3) {
        const __m128i* m = reinterpret_cast<const __m128i*>(kStride3Mask);
        const __m128i m0 = _mm_load_si128(m), m1 = _mm_load_si128(m + 1), m2 = _mm_load_si128(m + 2);
        for (; k + 17 <= n; k += 16) {
            blend16(d + 3 * k, v, m0);
            blend16(d + 3 * k + 16, v, m1);
            blend16(d + 3 * k + 32, v, m2);
        }
    } else {
        const __m128i m = _mm_set1_epi32(0xFF);
        for (; k + 17 <= n; k += 16) {
            for (size_t q = 0; q < 4; ++q) blend16(d + 4 * k + 16 * q, v, m);
        }
    }
    return k;
}

// Sets d[k * 4] = src[k] for k < n in groups of sixteen while more than
// sixteen remain; returns the samples done.
inline size_t scatterWide4(uint8_t* d, const uint8_t* src, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i m = _mm_set1_epi32(0xFF);
    size_t k = 0;
    for (; k + 17 <= n; k += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i lo = _mm_unpacklo_epi8(s, zero), hi = _mm_unpackhi_epi8(s, zero);
        blend16(d + 4 * k, _mm_unpacklo_epi16(lo, zero), m);
        blend16(d + 4 * k + 16, _mm_unpackhi_epi16(lo, zero), m);
        blend16(d + 4 * k + 32, _mm_unpacklo_epi16(hi, zero), m);
        blend16(d + 4 * k + 48, _mm_unpackhi_epi16(hi, zero), m);
    }
    return k;
}
#endif

#if defined(PXPSD_SHUFFLE_STRIDE3)
// Sets d[k * 3] = src[k] for k < n in groups of sixteen while more than
// sixteen remain; returns the samples done.
__attribute__((target("ssse3"))) inline size_t scatterShuffled3(uint8_t* d, const uint8_t* src,
                                                                 size_t n) {
    // Output byte j of each 16-byte third takes source byte mask[j]; 0x80
    // gives 0, where another plane's byte stays.
    alignas(16) static constexpr uint8_t kPick[48] = {
        0, 128, 128, 1, 128, 128, 2, 128, 128, 3, 128, 128, 4, 128, 128, 5,
        128, 128, 6, 128, 128, 7, 128, 128, 8, 128, 128, 9, 128, 128, 10, 128,
        128, 11, 128, 128, 12, 128, 128, 13, 128, 128, 14, 128, 128, 15, 128, 128};
    const __m128i* pick = reinterpret_cast<const __m128i*>(kPick);
    const __m128i* keep = reinterpret_cast<const __m128i*>(kStride3Mask);
    const __m128i p0 = _mm_load_si128(pick), p1 = _mm_load_si128(pick + 1), p2 = _mm_load_si128(pick + 2);
    const __m128i m0 = _mm_load_si128(keep), m1 = _mm_load_si128(keep + 1), m2 = _mm_load_si128(keep + 2);
    size_t k = 0;
    for (; k + 17 <= n; k += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        blend16(d + 3 * k, _mm_shuffle_epi8(s, p0), m0);
        blend16(d + 3 * k + 16, _mm_shuffle_epi8(s, p1), m1);
        blend16(d + 3 * k + 32, _mm_shuffle_epi8(s, p2), m2);
    }
    return k;
}
#endif

// The wide part of d[k * Step] = src[k], k < n; returns the samples done,
// 0 where no wide form exists for this stride or processor.
template <size_t Step>
inline size_t scatterWide(uint8_t* d, const uint8_t* src, size_t n) {
#if defined(__SSE2__)
    if constexpr (Step == 4) return scatterWide4(d, src, n);
#endif
#if defined(PXPSD_SHUFFLE_STRIDE3)
    if constexpr (Step == 3) {
        // Short literals, common in flat images, are not worth the call.
        if (n >= 17 && __builtin_cpu_supports("ssse3")) return scatterShuffled3(d, src, n);
    }
#endif
    (void)d;
    (void)src;
    (void)n;
    return 0;
}

template <size_t Step>
inline void scatterAtStep(const uint8_t* src, size_t n, uint8_t* dst, size_t step) {
    const size_t s = Step ? Step : step;
    // Wide stores stop short of the last sample.
    size_t k = n > 0 ? scatterWide<Step>(dst, src, n - 1) : 0;
    for (; k < n; ++k) dst[k * s] = src[k];
}


// Step is a template argument so that the common pixel strides (1 to 4)
// compile to plain strided stores and, at step 1, to memcpy and memset.
template <size_t Step>
inline size_t unpackRowAtStep(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t step,
                              size_t count) {
    const size_t s = Step ? Step : step;
    size_t in = 0;
    size_t out = 0;
    while (out < count && in < srcLength) {
        const unsigned h = src[in++];
        if (h < 128) {
            size_t n = h + 1u;
            if (n > srcLength - in) n = srcLength - in;
            if (n > count - out) n = count - out;
            if (s == 1) {
                std::memcpy(dst + out, src + in, n);
            } else {
                uint8_t* d = dst + out * s;
                // Wide stores stop short of the row's last sample.
                size_t k = scatterWide<Step>(d, src + in, std::min(n, count - out - 1));
                for (; k < n; ++k) d[k * s] = src[in + k];
            }
            in += h + 1u;  // a literal cut by the row end still consumes its bytes
            out += n;
        } else {
            if (in >= srcLength) break;
            const uint8_t value = src[in++];
            size_t n = 257u - h;
            if (n > count - out) n = count - out;
            if (s == 1) {
                std::memset(dst + out, value, n);
            } else {
                uint8_t* d = dst + out * s;
                size_t k = 0;
#if defined(__SSE2__)
                if constexpr (Step == 3 || Step == 4) k = fillWide<Step>(d, value, std::min(n, count - out - 1));
#endif
                for (; k < n; ++k) d[k * s] = value;
            }
            out += n;
        }
    }
    return out;
}

}  // namespace detail

// Unpacks src[0..srcLength) until `count` bytes are produced, writing byte j
// to dst[j * step]. A run is cut to what the row still lacks; bytes left over
// are ignored; header 128 repeats the next byte 129 times. Never reads past
// srcLength. Returns the number of bytes produced: less than count when the
// packed bytes end early (the rest of the row is left unchanged).
inline size_t unpackRow(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t step,
                        size_t count) {
    switch (step) {
        case 1: return detail::unpackRowAtStep<1>(src, srcLength, dst, step, count);
        case 2: return detail::unpackRowAtStep<2>(src, srcLength, dst, step, count);
        case 3: return detail::unpackRowAtStep<3>(src, srcLength, dst, step, count);
        case 4: return detail::unpackRowAtStep<4>(src, srcLength, dst, step, count);
        default: return detail::unpackRowAtStep<0>(src, srcLength, dst, step, count);
    }
}

// Writes src[k] to dst[k * step] for k < n: one plane row placed in an
// interleaved row. Bytes between the samples are left as they are.
inline void scatterRow(const uint8_t* src, size_t n, uint8_t* dst, size_t step) {
    switch (step) {
        case 1: std::memcpy(dst, src, n); return;
        case 2: detail::scatterAtStep<2>(src, n, dst, step); return;
        case 3: detail::scatterAtStep<3>(src, n, dst, step); return;
        case 4: detail::scatterAtStep<4>(src, n, dst, step); return;
        default: detail::scatterAtStep<0>(src, n, dst, step); return;
    }
}

}  // namespace pxpsd
