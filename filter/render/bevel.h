// Bevel and emboss: the layer's transparency taken as a height field,
// softened by blurring it over the bevel's size, lit from the effect's
// angle and altitude. Where the surface turns to the light it takes the
// highlight, where it turns away the shadow. The blur (soft_edge.h) keeps
// a few rings of rows of the layer's width, never the layer.
#pragma once

#include <cstdint>

#include "base/guards.h"
#include "psd/tree.h"
#include "render/descriptor.h"
#include "render/soft_edge.h"

namespace pxpsd {

enum BevelStyle : int32_t { kBevelInner, kBevelOuter, kBevelEmboss, kBevelPillow };

struct BevelFx {
    bool enabled = false;
    int32_t style = kBevelInner;
    bool up = true;            // direction: the shape rises towards its middle
    float depth = 1.0f;        // 1 at 100%
    int32_t size = 5;          // pixels
    float angle = 120.0f;      // degrees, counter-clockwise from the right
    float altitude = 30.0f;    // degrees above the surface
    bool globalLight = false;  // the document's light replaces angle and altitude
    float highlightColor[4] = {1, 1, 1, 1};
    float highlightOpacity = 0.75f;
    char highlightMode[4] = {'s', 'c', 'r', 'n'};
    float shadowColor[4] = {};
    float shadowOpacity = 0.75f;
    char shadowMode[4] = {'m', 'u', 'l', ' '};
};

// The bevel of an 'ebbl' effect object; colours through `readColor`, in
// the document's channels.
using BevelColorFn = bool (*)(const Descriptor& color, int16_t mode, float (&out)[4]);
void readBevel(const Descriptor& fx, int16_t mode, BevelColorFn readColor, BevelFx& out);

// The shading of one layer, row by row, canvas rows in increasing order.
class BevelSource {
public:
    BevelSource() = default;
    BevelSource(const BevelSource&) = delete;
    BevelSource& operator=(const BevelSource&) = delete;

    // One shaded row: the highlight and shadow strength in [0, 1] and
    // where the effect shows (the layer's coverage for an inner bevel, what
    // lies around it for an outer one) over canvas columns [x0, x1).
    struct Shading {
        int32_t x0 = 0, x1 = 0;            // none when equal
        const float* highlight = nullptr;  // at [x - x0]
        const float* shadow = nullptr;
        const float* where = nullptr;
    };

    // Canvas row y; `alpha` is the layer's transparency channel, or null
    // when the layer is opaque over its rectangle.
    int32_t shadeRow(int32_t file, const FileHeader& header, const TreeNode& node, const ChannelEntry* alpha,
                     const BevelFx& fx, uint32_t y, int32_t canvasWidth, Shading& out);

private:
    int32_t start(int32_t file, const FileHeader& header, const TreeNode& node, const ChannelEntry* alpha,
                  const BevelFx& fx);
    void shade(int64_t row, const BevelFx& fx);

    bool ready_ = false;
    bool failed_ = false;
    int64_t pad_ = 0, wide_ = 0;  // columns around the layer, and the padded width
    BlurredCoverage blur_;
    KrnBlock<float> surface_;  // three blurred rows, for the slope
    KrnBlock<float> cover_;    // the layer's coverage of the row shaded
    KrnBlock<float> highlight_, shadow_, where_;
};

// The pixels (colour and alpha, `channels` + 1 floats each) of `count`
// columns of a shading (a bevel's light or shadow, a satin) over
// `backdrop` (the same columns
// of the row it goes onto). The strength is the light's coverage, except
// that linear dodge and burn over an opaque backdrop mix the colour
// towards the mode's neutral (black, white) instead, so that the mode
// clips as it adds, as the effect's opacity does in these modes.
void paintShading(const float* strength, const float* where, const float* color, float opacity, const char* mode,
                  const float* backdrop, int32_t channels, float* out, int32_t count);

}  // namespace pxpsd
