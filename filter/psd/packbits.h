// PackBits (run-length) decoding of one row, shared by the composite and
// layer readers, and the placing of a plain plane row at a pixel stride.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
    255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0,
    255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};

inline void blend16(uint8_t* d, __m128i value, __m128i mask) {
    __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
    __m128i mixed = _mm_or_si128(_mm_andnot_si128(mask, old), _mm_and_si128(mask, value));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), mixed);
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
__attribute__((target("ssse3"))) inline size_t scatterShuffled3(uint8_t* d, const uint8_t* src, size_t n) {
    // Output byte j of each 16-byte third takes source byte mask[j]; 0x80
    // gives 0, where another plane's byte stays.
    alignas(16) static constexpr uint8_t kPick[48] = {
        0, 128, 128, 1, 128, 128, 2,  128, 128, 3,  128, 128, 4,  128, 128, 5,  128, 128, 6,  128, 128, 7,  128, 128,
        8, 128, 128, 9, 128, 128, 10, 128, 128, 11, 128, 128, 12, 128, 128, 13, 128, 128, 14, 128, 128, 15, 128, 128};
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

// The longest packet, and the slack that sixteen-byte block copies need.
constexpr size_t kLongestPacket = 128;
constexpr size_t kBlock = 16;
// Samples unpacked contiguously before they are placed at the stride: small
// enough for the first-level cache, large enough to amortise the placing.
constexpr size_t kUnpackChunk = 4096;

// The first two blocks are written out: as a loop, the compiler turns
// even these into a string instruction, whose start-up costs more than a
// short packet. Longer packets are rare enough for that to be fine.
inline void copyBlocks(uint8_t* d, const uint8_t* s, size_t n) {
    std::memcpy(d, s, kBlock);
    if (n <= kBlock) return;
    std::memcpy(d + kBlock, s + kBlock, kBlock);
    if (n <= 2 * kBlock) return;
    std::memcpy(d + 2 * kBlock, s + 2 * kBlock, (n - 2 * kBlock + kBlock - 1) & ~(kBlock - 1));
}

inline void fillBlocks(uint8_t* d, uint8_t value, size_t n) {
    uint8_t block[kBlock];
    std::memset(block, value, kBlock);
    std::memcpy(d, block, kBlock);
    if (n <= kBlock) return;
    std::memcpy(d + kBlock, block, kBlock);
    if (n <= 2 * kBlock) return;
    std::memset(d + 2 * kBlock, value, (n - 2 * kBlock + kBlock - 1) & ~(kBlock - 1));
}

// Unpacks packets into d[0..room) from src[*in..srcLength) until at least
// `want` bytes (want <= room) are there or the packed bytes end; returns
// the bytes produced, which may exceed want by a packet but never room.
// Packets whose bytes fit are moved in whole sixteen-byte blocks, which
// may write up to fifteen bytes past the packet (never past room) and
// read up to fifteen past the literal (never past srcLength): short
// packets then cost no call and no branch per byte.
inline size_t unpackPackets(const uint8_t* src, size_t srcLength, size_t& in, uint8_t* d, size_t want, size_t room) {
    size_t fill = 0;
    while (fill < want && in < srcLength) {
        const unsigned h = src[in++];
        if (h < 128) {
            const size_t n = h + 1u;
            const size_t blocks = (n + kBlock - 1) & ~(kBlock - 1);
            const size_t left = srcLength - in;
            const size_t take = std::min({n, left, room - fill});
            if (blocks <= left && fill + blocks <= room) copyBlocks(d + fill, src + in, n);
            else std::memcpy(d + fill, src + in, take);
            in += n;  // a literal cut by the row end still consumes its bytes
            fill += take;
        } else {
            if (in >= srcLength) break;
            const uint8_t value = src[in++];
            const size_t n = 257u - h;
            const size_t blocks = (n + kBlock - 1) & ~(kBlock - 1);
            const size_t take = std::min(n, room - fill);
            if (fill + blocks <= room) fillBlocks(d + fill, value, n);
            else std::memset(d + fill, value, take);
            fill += take;
        }
    }
    return fill;
}

// Step is a template argument so that the common pixel strides (1 to 4)
// compile to plain strided stores. At step 1 packets land in place; at
// wider steps a chunk of the row is unpacked contiguously first, then placed
// at the stride in one pass: placing packet by packet costs a call and a
// tail loop per packet, which dominates rows of short packets.
template <size_t Step>
inline size_t unpackRowAtStep(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t step, size_t count) {
    const size_t s = Step ? Step : step;
    size_t in = 0;
    if (s == 1) return unpackPackets(src, srcLength, in, dst, count, count);
    alignas(16) uint8_t chunk[kUnpackChunk + kLongestPacket + kBlock];
    size_t out = 0;
    while (out < count && in < srcLength) {
        const size_t want = std::min(count - out, kUnpackChunk);
        size_t got = unpackPackets(src, srcLength, in, chunk, want, sizeof chunk);
        got = std::min(got, count - out);
        scatterAtStep<Step>(chunk, got, dst + out * s, s);
        out += got;
    }
    return out;
}

}  // namespace detail

// Unpacks src[0..srcLength) until `count` bytes are produced, writing byte j
// to dst[j * step]. A run is cut to what the row still lacks; bytes left over
// are ignored; header 128 repeats the next byte 129 times. Never reads past
// srcLength, never writes past the row's count bytes. Returns the number of
// bytes produced: less than count when the packed bytes end early, when the
// rest of the row holds no particular value (callers reject or clear it).
inline size_t unpackRow(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t step, size_t count) {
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
