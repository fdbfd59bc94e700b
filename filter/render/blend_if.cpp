#include "render/blend_if.h"

#include <algorithm>

#include "psd/layout.h"

namespace pxpsd {

namespace {

// The grey a record's first pair of ranges looks at.
float greyOf(const float* p, int16_t mode, int32_t nc) {
    if (nc >= 3 && mode == kModeRgb) return 0.30f * p[0] + 0.59f * p[1] + 0.11f * p[2];
    if (nc >= 3 && mode == kModeLab) return p[0];
    float sum = 0.0f;
    for (int32_t k = 0; k < nc; ++k) sum += p[k];
    return sum / static_cast<float>(nc);
}

// Both ranges of one pair: this layer's value s, the underlying value b
// (none where nothing lies under it).
float pairWeight(const uint8_t pair[8], float s, float b, bool under) {
    float w = blendRangeWeight(pair, s * 255.0f);
    if (under) w *= blendRangeWeight(pair + 4, b * 255.0f);
    return w;
}

}  // namespace

float blendRangeWeight(const uint8_t range[4], float v) {
    const float b0 = range[0], b1 = range[1], w0 = range[2], w1 = range[3];
    if (v < b0 || v > w1) return 0.0f;
    float w = 1.0f;
    if (v < b1 && b1 > b0) w = std::min(w, (v - b0) / (b1 - b0));
    if (v > w0 && w1 > w0) w = std::min(w, (w1 - v) / (w1 - w0));
    return std::clamp(w, 0.0f, 1.0f);
}

void applyBlendIf(const TreeNode& n, int16_t mode, const float* under, float* src, int32_t x0, int32_t x1,
                  int32_t stride, int32_t nc) {
    if (!n.hasBlendIf || nc <= 0) return;
    const int32_t channels = nc == 1 ? 0 : std::min(nc, 4);  // grey documents have the grey pair only
    for (int32_t x = x0; x < x1; ++x) {
        float* p = src + static_cast<size_t>(x) * stride;
        if (p[nc] <= 0.0f) continue;
        const float* d = under + static_cast<size_t>(x) * stride;
        const bool below = d[nc] > 0.0f;
        float w = pairWeight(n.grayBlendRange, greyOf(p, mode, nc), below ? greyOf(d, mode, nc) : 0.0f, below);
        for (int32_t k = 0; k < channels && w > 0.0f; ++k) w *= pairWeight(n.channelBlendRange[k], p[k], d[k], below);
        p[nc] *= w;
    }
}

}  // namespace pxpsd
