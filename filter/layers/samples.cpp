/*
 * Turns stored samples into unsigned bytes or words: floats are clipped, curved if they are
 * colour, then scaled and rounded, and narrowRow does this across a row.
 */
#include "layers/samples.h"

#include <cmath>
#include <cstring>

#include "psd/layout.h"

namespace pxpsd {

namespace {

constexpr float kLinearLimit = 0.0031308f;
constexpr float kLinearSlope = 12.92f;
constexpr float kCurveScale = 1.055f;
constexpr float kCurveOffset = 0.055f;
constexpr float kCurveExponent = 1.0f / 2.4f;

}  // namespace

float loadF32(const uint8_t* p) {
    const uint32_t bits = loadU32(p);
    float v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

float clipUnit(float v) {
    // NaN fails both range comparisons, so without its own test it would reach the integer casts.
    if (std::isnan(v) || v <= 0.0f) return 0.0f;
    return v >= 1.0f ? 1.0f : v;
}

float encodeSrgb(float linear) {
    if (linear <= kLinearLimit) return linear * kLinearSlope;
    return kCurveScale * std::pow(linear, kCurveExponent) - kCurveOffset;
}

uint8_t floatToByte(float v, bool colour) {
    const float unit = colour ? encodeSrgb(clipUnit(v)) : clipUnit(v);
    // Coverage 0.5 becomes 128.0 and gives 128; 1.0 becomes 255.5, which the cast cuts to 255.
    return static_cast<uint8_t>(unit * 255.0f + 0.5f);
}

uint16_t floatToWord(float v, bool colour) {
    const float unit = colour ? encodeSrgb(clipUnit(v)) : clipUnit(v);
    return static_cast<uint16_t>(unit * 65535.0f + 0.5f);
}

void narrowRow(uint8_t* row, int64_t samples, int32_t sampleBytes, bool colour) {
    if (sampleBytes == 2) {
        // The write at k never passes the read at 2k, so going upwards loses no unread sample.
        for (int64_t k = 0; k < samples; ++k) row[k] = row[2 * k];
    } else if (sampleBytes == 4) {
        for (int64_t k = 0; k < samples; ++k) row[k] = floatToByte(loadF32(row + 4 * k), colour);
    }
}

}  // namespace pxpsd
