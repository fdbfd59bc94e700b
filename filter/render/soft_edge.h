// A layer's transparency blurred for the effects that shade by it (bevel,
// satin): two boxes of 2r + 1 along each row and two running means of
// rows down the columns, close to a Gaussian. Rows come top to bottom,
// each padded by columns of nothing on both sides; the blur keeps two
// rings of 2r + 1 rows of the padded width, never the layer.
#pragma once

#include <cstdint>

#include "base/guards.h"
#include "psd/layout.h"
#include "psd/tree.h"
#include "render/float_rows.h"

namespace pxpsd {

class BlurredCoverage {
public:
    BlurredCoverage() = default;
    BlurredCoverage(const BlurredCoverage&) = delete;
    BlurredCoverage& operator=(const BlurredCoverage&) = delete;

    // The blur of `radius` of the layer `node` (its transparency `alpha`,
    // or null when opaque over its rectangle), its rows `pad` columns wider
    // on each side, starting at layer row `first` (rows outside the layer
    // hold nothing).
    int32_t start(int32_t file, const FileHeader& header, const TreeNode& node, const ChannelEntry* alpha,
                  int32_t radius, int64_t pad, int64_t first);
    // The next blurred row into out (wide() floats).
    int32_t next(float* out);
    // The layer's own coverage of layer row `row` (rows in increasing
    // order), padded as the blurred rows are.
    int32_t coverRow(int64_t row, float* out);

    int64_t wide() const { return wide_; }
    int64_t pad() const { return pad_; }
    int64_t nextRow() const { return produced_; }

private:
    // A running mean of 2r + 1 rows, fed in order.
    struct RowBox {
        KrnBlock<float> ring, sum;
        int64_t fed = 0;
    };

    int32_t alphaRow(int64_t row, float* out, FloatChannelRows& reader, int64_t& next);
    int32_t horizontalRow(int64_t row, float* out);
    void feed(RowBox& box, const float* values);

    bool hasAlpha_ = false;
    int64_t width_ = 0, height_ = 0;
    int64_t pad_ = 0, wide_ = 0, first_ = 0;
    int32_t radius_ = 0;
    FloatChannelRows heightRows_, coverRows_;
    int64_t heightNext_ = 0, coverNext_ = 0;
    KrnBlock<float> line_, row_;
    KrnBlock<double> prefix_;
    RowBox boxA_, boxB_;
    int64_t produced_ = 0;
};

}  // namespace pxpsd
