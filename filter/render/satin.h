// Satin: the layer's transparency, blurred, taken twice moved apart along
// the effect's angle; where the two differ the satin's colour shows, inside
// the layer. Like the bevel it keeps rings of rows, never the layer.
#pragma once

#include <cstdint>

#include "base/guards.h"
#include "psd/tree.h"
#include "render/descriptor.h"
#include "render/soft_edge.h"

namespace pxpsd {

struct SatinFx {
    bool enabled = false;
    float color[4] = {};
    float opacity = 0.5f;
    char mode[4] = {'m', 'u', 'l', ' '};
    float angle = 19.0f;  // degrees, counter-clockwise from the right
    int32_t distance = 11;
    int32_t size = 14;
    bool invert = false;
};

// The satin of a 'ChFX' effect object; its colour through `readColor`.
using SatinColorFn = bool (*)(const Descriptor& color, int16_t mode, float (&out)[4]);
void readSatin(const Descriptor& fx, int16_t mode, SatinColorFn readColor, SatinFx& out);

class SatinSource {
public:
    SatinSource() = default;
    SatinSource(const SatinSource&) = delete;
    SatinSource& operator=(const SatinSource&) = delete;

    struct Row {
        int32_t x0 = 0, x1 = 0;           // canvas columns; none when equal
        const float* strength = nullptr;  // at [x - x0]
        const float* where = nullptr;     // the layer's coverage
    };

    // Canvas row y (rows in increasing order); `alpha` as for the bevel.
    int32_t shadeRow(int32_t file, const FileHeader& header, const TreeNode& node, const ChannelEntry* alpha,
                     const SatinFx& fx, uint32_t y, int32_t canvasWidth, Row& out);

private:
    bool ready_ = false;
    bool failed_ = false;
    int64_t dx_ = 0, dy_ = 0, pad_ = 0, wide_ = 0;
    BlurredCoverage blur_;
    KrnBlock<float> ring_;  // 2|dy| + 1 blurred rows
    KrnBlock<float> cover_, strength_;
};

}  // namespace pxpsd
