// A feathered mask: the mask blurred by a Gaussian of the feather's radius
// (as standard deviation), one canvas row at a time, top to bottom. The
// Gaussian is three box blurs along the row and three down the columns;
// each column pass keeps a ring of as many rows as its box is tall, so
// memory is a few times the radius in rows of the canvas width, never the
// mask's area. The source is a stored plane with a value outside its
// rectangle, or a vector path's coverage.
#pragma once

#include <cstdint>

#include "base/guards.h"
#include "psd/tree.h"
#include "render/float_rows.h"
#include "render/vector_path.h"

namespace pxpsd {

class MaskFeather {
public:
    MaskFeather() = default;
    MaskFeather(const MaskFeather&) = delete;
    MaskFeather& operator=(const MaskFeather&) = delete;

    // The plane `entry` (null: all `outside`) over [top, bottom) x [left,
    // right) of the canvas, `outside` beyond it.
    void usePlane(const ChannelEntry* entry, int32_t top, int32_t left, int32_t bottom, int32_t right, float outside,
                  int32_t file, int32_t depth, uint16_t version);
    // The coverage of `path` (owned by the caller, read for the same canvas);
    // beyond the canvas its edge rows and columns carry on.
    void usePath(VectorPath* path, uint32_t canvasRows);
    // Sets the blur for a canvas `width` wide. A radius whose rows would
    // pass `budgetBytes` is narrowed to the widest that fits.
    int32_t prepare(double radius, int32_t width, uint64_t budgetBytes);
    bool active() const { return ready_; }
    // Blurred canvas row y (not below the last asked) into out[0 .. width).
    int32_t row(int64_t y, float* out);

    // The radii of three boxes whose sum of variances is sigma squared.
    static void boxRadii(double sigma, int32_t radii[3]);

private:
    struct Stage {
        int32_t radius = 0;
        KrnBlock<float> ring;
        KrnBlock<double> sum;
        KrnBlock<float> out;
        int64_t lo = 0, hi = -1;
        bool started = false;
    };

    int32_t allocateRows();
    void releaseRows();
    int32_t sourceRow(int64_t y, float* out);
    int32_t horizontalRow(int64_t y, const float*& out);
    int32_t stageRow(int32_t k, int64_t y, const float*& out);
    void boxAlong(float* row, float* scratch, int32_t radius) const;

    // Source.
    const ChannelEntry* entry_ = nullptr;
    int32_t top_ = 0, left_ = 0, bottom_ = 0, right_ = 0;
    float outside_ = 0.0f;
    int32_t file_ = -1, depth_ = 8;
    uint16_t version_ = 1;
    VectorPath* path_ = nullptr;
    uint32_t canvasRows_ = 0;
    FloatChannelRows rows_;
    KrnBlock<float> line_;  // one stored row, or one path row
    int64_t nextStored_ = 0;

    // Blur.
    int32_t width_ = 0;
    int32_t pad_ = 0;
    int64_t length_ = 0;  // width_ + 2 pad_
    int32_t hRadii_[3] = {};
    Stage stages_[3];
    KrnBlock<float> hRow_, scratch_;
    bool ready_ = false;
    bool allocated_ = false;
};

}  // namespace pxpsd
