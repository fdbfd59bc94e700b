#include "render/soft_edge.h"

#include <px/results.h>

#include <algorithm>
#include <cstring>

namespace pxpsd {

int32_t BlurredCoverage::start(int32_t file, const FileHeader& header, const TreeNode& node, const ChannelEntry* alpha,
                               int32_t radius, int64_t pad, int64_t first) {
    width_ = int64_t{node.right} - node.left;
    height_ = int64_t{node.bottom} - node.top;
    radius_ = std::max(1, radius);
    pad_ = pad;
    wide_ = width_ + 2 * pad_;
    first_ = first;
    produced_ = first;
    const uint64_t wide = static_cast<uint64_t>(wide_);
    const uint64_t span = 2 * static_cast<uint64_t>(radius_) + 1;
    if (!line_.allocate((wide + 2) * sizeof(float)) || !row_.allocate((wide + 2) * sizeof(float)) ||
        !prefix_.allocate((wide + 2) * sizeof(double)) || !boxA_.ring.allocate(span * wide * sizeof(float)) ||
        !boxA_.sum.allocate(wide * sizeof(float)) || !boxB_.ring.allocate(span * wide * sizeof(float)) ||
        !boxB_.sum.allocate(wide * sizeof(float)))
        return RC_NO_MEMORY;
    std::memset(boxA_.sum.get(), 0, wide * sizeof(float));
    std::memset(boxB_.sum.get(), 0, wide * sizeof(float));
    hasAlpha_ = alpha != nullptr;
    if (!hasAlpha_) return RC_SUCCESS;
    const uint32_t w = static_cast<uint32_t>(width_), h = static_cast<uint32_t>(height_);
    if (int32_t rc = heightRows_.open(file, *alpha, w, h, header.depth, header.version); rc != RC_SUCCESS) return rc;
    return coverRows_.open(file, *alpha, w, h, header.depth, header.version);
}

// Layer row `row` of the transparency, 0 outside the layer, into out
// (the layer's width).
int32_t BlurredCoverage::alphaRow(int64_t row, float* out, FloatChannelRows& reader, int64_t& next) {
    if (row < 0 || row >= height_) {
        std::memset(out, 0, static_cast<size_t>(width_) * sizeof(float));
        return RC_SUCCESS;
    }
    if (!hasAlpha_) {
        for (int64_t x = 0; x < width_; ++x) out[x] = 1.0f;
        return RC_SUCCESS;
    }
    if (row < next) return RC_BAD_PARAMETER;
    next = row + 1;
    return reader.readRow(static_cast<uint32_t>(row), out);
}

int32_t BlurredCoverage::coverRow(int64_t row, float* out) {
    std::memset(out, 0, static_cast<size_t>(wide_) * sizeof(float));
    return alphaRow(row, out + pad_, coverRows_, coverNext_);
}

// Two boxes of 2r + 1 along the padded row, through prefix sums.
int32_t BlurredCoverage::horizontalRow(int64_t row, float* out) {
    float* a = row_.get();
    std::memset(a, 0, static_cast<size_t>(wide_) * sizeof(float));
    if (int32_t rc = alphaRow(row, a + pad_, heightRows_, heightNext_); rc != RC_SUCCESS) return rc;
    double* prefix = prefix_.get();
    const int64_t r = radius_;
    const float scale = 1.0f / static_cast<float>(2 * r + 1);
    for (int32_t pass = 0; pass < 2; ++pass) {
        const float* in = pass == 0 ? a : line_.get();
        float* result = pass == 0 ? line_.get() : out;
        prefix[0] = 0.0;
        for (int64_t x = 0; x < wide_; ++x) prefix[x + 1] = prefix[x] + in[x];
        for (int64_t x = 0; x < wide_; ++x) {
            const int64_t lo = std::max<int64_t>(0, x - r), hi = std::min<int64_t>(wide_, x + r + 1);
            result[x] = static_cast<float>(prefix[hi] - prefix[lo]) * scale;
        }
    }
    return RC_SUCCESS;
}

void BlurredCoverage::feed(RowBox& box, const float* values) {
    const int64_t span = 2 * int64_t{radius_} + 1;
    const size_t wide = static_cast<size_t>(wide_);
    float* slot = box.ring.get() + static_cast<size_t>(box.fed % span) * wide;
    float* sum = box.sum.get();
    if (box.fed >= span)
        for (size_t x = 0; x < wide; ++x) sum[x] -= slot[x];
    std::memcpy(slot, values, wide * sizeof(float));
    for (size_t x = 0; x < wide; ++x) sum[x] += values[x];
    ++box.fed;
}

// Row i needs rows up to i + r of the first running mean, which needs
// rows up to i + 2r along rows: both start that much earlier.
int32_t BlurredCoverage::next(float* out) {
    const int64_t r = radius_, row = produced_;
    const size_t wide = static_cast<size_t>(wide_);
    const float scale = 1.0f / static_cast<float>(2 * r + 1);
    const int64_t firstStart = first_ - 2 * r, secondStart = first_ - r;
    while (secondStart + boxB_.fed <= row + r) {
        const int64_t k = secondStart + boxB_.fed;
        while (firstStart + boxA_.fed <= k + r) {
            if (int32_t rc = horizontalRow(firstStart + boxA_.fed, out); rc != RC_SUCCESS) return rc;
            feed(boxA_, out);
        }
        for (size_t x = 0; x < wide; ++x) out[x] = boxA_.sum[x] * scale;
        feed(boxB_, out);
    }
    for (size_t x = 0; x < wide; ++x) out[x] = boxB_.sum[x] * scale;
    ++produced_;
    return RC_SUCCESS;
}

}  // namespace pxpsd
