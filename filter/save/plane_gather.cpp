#include "save/plane_gather.h"

#include <cstring>

#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Chosen at run time: the build needs no flag beyond the baseline.
#define PXPSD_GATHER_SHUFFLE3 1
#include <tmmintrin.h>
#endif

namespace pxpsd {
namespace {

#if defined(PXPSD_GATHER_SHUFFLE3)
// For each channel, the byte of each of three 16-byte source blocks that
// lands at output position j (0x80: none from that block).
struct Stride3Picks {
    uint8_t pick[3][3][16];
    constexpr Stride3Picks() : pick{} {
        for (int c = 0; c < 3; ++c)
            for (int b = 0; b < 3; ++b)
                for (int j = 0; j < 16; ++j) {
                    const int s = 3 * j + c;
                    pick[c][b][j] = static_cast<uint8_t>(s / 16 == b ? s % 16 : 0x80);
                }
    }
};
alignas(16) constexpr Stride3Picks kStride3Picks;

// Sixteen outputs from 48 source bytes at a time; returns the outputs done.
// The last block stops where its loads would pass the row's end.
__attribute__((target("ssse3"))) int32_t gatherShuffled3(const uint8_t* src, int32_t channel, int32_t count,
                                                         uint8_t* dst) {
    const auto* picks = reinterpret_cast<const __m128i*>(kStride3Picks.pick[channel]);
    const __m128i p0 = _mm_load_si128(picks), p1 = _mm_load_si128(picks + 1), p2 = _mm_load_si128(picks + 2);
    // Loads read src[3k .. 3k + 48); the row holds 3 * count bytes.
    int32_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const uint8_t* s = src + 3 * static_cast<int64_t>(k);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i v =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, p0), _mm_shuffle_epi8(b, p1)), _mm_shuffle_epi8(c, p2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), v);
    }
    return k;
}

bool hasShuffle() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

}  // namespace

void gatherChannel(const uint8_t* src, int32_t stride, int32_t channel, int32_t count, uint8_t* dst) {
    if (stride == 1) {
        if (dst != src + channel) std::memmove(dst, src + channel, static_cast<size_t>(count));
        return;
    }
    int32_t k = 0;
#if defined(PXPSD_GATHER_SHUFFLE3)
    if (stride == 3 && hasShuffle()) k = gatherShuffled3(src, channel, count, dst);
#endif
    for (; k < count; ++k) dst[k] = src[static_cast<int64_t>(k) * stride + channel];
}

}  // namespace pxpsd
