#include "outputs/pixels.h"

namespace pxcli {
namespace {

template <typename T>
T unblend(int64_t stored, int64_t alpha, int64_t white) {
    if (alpha == 0) return 0;
    const int64_t numerator = (stored + alpha - white) * white;
    if (numerator <= 0) return 0;
    const int64_t c = (numerator + alpha / 2) / alpha;
    return static_cast<T>(c > white ? white : c);
}

uint32_t load16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

void store16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

}  // namespace

void unmatteRow(uint8_t* row, size_t width, int channels, int sampleBits) {
    const size_t colour = size_t(channels - 1);
    if (sampleBits == 16) {
        for (size_t x = 0; x < width; ++x) {
            uint8_t* p = row + x * size_t(channels) * 2;
            const uint32_t a = load16(p + colour * 2);
            if (a == 65535) continue;
            for (size_t c = 0; c < colour; ++c) store16(p + c * 2, unblend<uint32_t>(load16(p + c * 2), a, 65535));
        }
        return;
    }
    for (size_t x = 0; x < width; ++x) {
        uint8_t* p = row + x * size_t(channels);
        const uint8_t a = p[colour];
        if (a == 255) continue;
        for (size_t c = 0; c < colour; ++c) p[c] = unblend<uint8_t>(p[c], a, 255);
    }
}

void reduceTo8(const uint8_t* in, uint8_t* out, size_t samples) {
    for (size_t i = 0; i < samples; ++i) out[i] = uint8_t((load16(in + 2 * i) * 255u + 32767u) / 65535u);
}

}  // namespace pxcli
