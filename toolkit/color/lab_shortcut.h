// A closed-form Lab to sRGB conversion that reproduces the colour engine's
// unoptimised 8-bit results and says when it cannot be sure of them.
#pragma once

#include <lcms2.h>

#include <cstdint>

namespace pxcolor {

constexpr int kLevels = 256;
// Linear values in [0, 1] are bucketed this finely: no bucket holds more
// than one level step, so a value's level is its bucket's or the next.
constexpr int kLinearGrid = 16384;
constexpr uint16_t kUnsure = 0x100;

struct LabShortcut {
    bool usable;
    double toLinear[3][3];  // D50 XYZ to linear RGB
    // threshold[k]: the lowest linear value the engine renders as k or more
    // (k >= 1); near[k], far[k]: the interval around it in which the engine's
    // single-precision arithmetic may fall on either side.
    // Entry kLevels is a sentinel above every value.
    double threshold[kLevels + 1];
    double near[kLevels + 1];
    double far[kLevels];
    // Per bucket: the level at its start, plus kUnsure when a threshold or
    // a doubt interval lies within a bucket of it; the rest give their
    // level without a comparison.
    uint16_t bucket[kLinearGrid + 1];
    // Per stored byte: f(Y) of L*, and the a* and b* terms added to it.
    double lightness[kLevels];
    double aTerm[kLevels];
    double bTerm[kLevels];
    // D50 X of every (L*, a*) byte pair and Z of every (L*, b*) pair,
    // index L * 256 + a (or b), and Y of every L*: the same doubles the
    // formula gives, worked out once.
    double xOf[kLevels * kLevels];
    double zOf[kLevels * kLevels];
    double yOf[kLevels];
};

// Derives the shortcut from the output profile's own colorants and tone
// curve; leaves usable false when the profile is not a matrix with a
// parametric sRGB-type curve.
void prepareLabShortcut(LabShortcut& shortcut, cmsHPROFILE srgb);

// Converts count (at most 65536) packed Lab pixels to packed RGB; rgb may
// be lab itself. Pixels whose result is in doubt are listed in undecided
// (indices into the batch) with their Lab bytes in undecidedLab, for the
// engine to convert; returns how many.
int32_t convertLabShortcut(const LabShortcut& shortcut, const uint8_t* lab, uint8_t* rgb, int32_t count,
                           uint16_t* undecided, uint8_t* undecidedLab);

}  // namespace pxcolor
