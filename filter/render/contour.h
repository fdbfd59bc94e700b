// An effect's contour ('TrnS'): the curve its strength passes through
// before it is painted, as the curve tools draw it.
#pragma once

#include "render/descriptor.h"

namespace pxpsd {

inline constexpr int32_t kContourSize = 256;

// The contour of effect `fx` as a table over [0, 1]; false when it has
// none, has one that leaves the strength as it is, or has one it cannot read.
bool readEffectContour(const Descriptor& fx, float (&table)[kContourSize]);

// `v` in [0, 1] through the table, between its entries.
float contourAt(const float (&table)[kContourSize], float v);

}  // namespace pxpsd
