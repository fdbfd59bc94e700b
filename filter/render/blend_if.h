// Blend-if ("blending ranges"): a layer shows only where its own values
// and those of what lies under it fall within the ranges of its record,
// fading over the split parts of each slider.
#pragma once

#include <cstdint>

#include "psd/tree.h"

namespace pxpsd {

// How much of a value v (0..255) a range {black low, black high, white
// low, white high} lets through, in [0, 1]; a range whose slider ends
// cross lets nothing through between them.
float blendRangeWeight(const uint8_t range[4], float v);

// Scales the coverage of src over [x0, x1) (`stride` floats a pixel, colour
// then coverage, `nc` colour samples of a document of `mode`) by the
// record's ranges, `under` being the row it is composited onto.
void applyBlendIf(const TreeNode& n, int16_t mode, const float* under, float* src, int32_t x0, int32_t x1,
                  int32_t stride, int32_t nc);

}  // namespace pxpsd
