#include "lab_shortcut.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pxcolor {
namespace {

// The engine rounds its result to 16 bits, then to 8 bits; its float
// pipeline strays from the exact value by far less than this much of a
// 16-bit step, and by less than this relative error in the linear value.
// Checked against the engine over every 8-bit input (the exhaustive test).
constexpr double kStepDoubt = 0.2;
constexpr double kRelativeDoubt = 4e-6;
constexpr int kCurveParameters = 5;
constexpr int kSrgbCurveType = 4;
constexpr double kWhiteX = 0.9642;  // D50, the engine's connection white
constexpr double kWhiteZ = 0.8249;

bool invert(const double m[3][3], double out[3][3]) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (std::fabs(det) < 1e-12) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Cofactor of (c, r), by cyclic indices.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    return true;
}

// The engine's 16-bit to 8-bit rounding.
int eightBitOf(uint32_t word) { return static_cast<int>((word * 65281u + 8388608u) >> 24); }

double labInverse(double t) {
    constexpr double kKnee = 24.0 / 116.0;
    return t > kKnee ? t * t * t : 108.0 / 841.0 * (t - 16.0 / 116.0);
}

bool prepareMatrix(LabShortcut& shortcut, cmsHPROFILE srgb) {
    const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    double toXyz[3][3];
    for (int c = 0; c < 3; ++c) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, tags[c]));
        if (xyz == nullptr) return false;
        toXyz[0][c] = xyz->X;
        toXyz[1][c] = xyz->Y;
        toXyz[2][c] = xyz->Z;
    }
    return invert(toXyz, shortcut.toLinear);
}

bool prepareLevels(LabShortcut& shortcut, cmsHPROFILE srgb) {
    const cmsTagSignature tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    const double* p = nullptr;
    for (cmsTagSignature tag : tags) {
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, tag));
        if (curve == nullptr || cmsGetToneCurveParametricType(curve) != kSrgbCurveType) return false;
        const double* q = cmsGetToneCurveParams(curve);
        if (p != nullptr)
            for (int i = 0; i < kCurveParameters; ++i)
                if (p[i] != q[i]) return false;
        p = q;
    }
    const auto decode = [p](double y) { return y >= p[4] ? std::pow(p[1] * y + p[2], p[0]) : p[3] * y; };
    int level = 1;
    shortcut.threshold[0] = shortcut.near[0] = shortcut.far[0] = -HUGE_VAL;
    for (uint32_t word = 0; word <= 0xFFFF && level < kLevels; ++word)
        for (; level < kLevels && eightBitOf(word) >= level; ++level) {
            // The engine rounds y * 65535 to the nearest word: the word is
            // reached from half a step below.
            const double y = (word - 0.5) / 65535.0;
            const double doubt = kStepDoubt / 65535.0;
            shortcut.threshold[level] = decode(y);
            shortcut.near[level] = decode(y - doubt) * (1 - kRelativeDoubt);
            shortcut.far[level] = decode(y + doubt) * (1 + kRelativeDoubt);
        }
    if (level != kLevels) return false;
    shortcut.threshold[kLevels] = shortcut.near[kLevels] = HUGE_VAL;
    int k = 0;
    constexpr double kWidth = 1.0 / kLinearGrid;
    for (int g = 0; g <= kLinearGrid; ++g) {
        const double start = static_cast<double>(g) / kLinearGrid;
        while (shortcut.threshold[k + 1] <= start) ++k;
        if (shortcut.threshold[k + 2 < kLevels ? k + 2 : kLevels] < start + kWidth) return false;
        // Sure when the bucket and one on either side (the product that
        // picks the bucket may round across its edge) hold no threshold
        // and no doubt. The last bucket takes every value from 1 up.
        const double end = g == kLinearGrid ? HUGE_VAL : start + 2 * kWidth;
        const bool sure = shortcut.far[k] <= start - kWidth && shortcut.near[k + 1] >= end;
        shortcut.bucket[g] = static_cast<uint16_t>(k | (sure ? 0 : kUnsure));
    }
    return true;
}

// The output level of one linear value, or -1 when it lies in doubt. Most
// values lie in a bucket clear of every threshold: one table read; the
// rest compare with the threshold and its doubt, branch-free but for the
// rare doubt (neighbouring values of a photograph fall on either side of
// 0 and 1 at random).
inline uint16_t bucketOf(const LabShortcut& s, double x) {
    const double clamped = std::min(std::max(x, 0.0), 1.0);
    return s.bucket[static_cast<int>(clamped * kLinearGrid)];
}

inline int levelIn(const LabShortcut& s, uint16_t bucket, double x) {
    if (bucket < kUnsure) return bucket;
    int k = bucket & 0xFF;
    k += x >= s.threshold[k + 1];
    const bool doubt = (x < s.far[k]) | (x >= s.near[k + 1]);
    return doubt ? -1 : k;
}

}  // namespace

void prepareLabShortcut(LabShortcut& shortcut, cmsHPROFILE srgb) {
    // Stored L* 0..255 spans 0..100; a*, b* are offset by 128.
    for (int v = 0; v < kLevels; ++v) {
        shortcut.lightness[v] = (v * (100.0 / 255.0) + 16.0) / 116.0;
        shortcut.aTerm[v] = (v - 128) / 500.0;
        shortcut.bTerm[v] = -(v - 128) / 200.0;
    }
    for (int l = 0; l < kLevels; ++l) {
        const double fy = shortcut.lightness[l];
        shortcut.yOf[l] = labInverse(fy);
        for (int v = 0; v < kLevels; ++v) {
            shortcut.xOf[l * kLevels + v] = kWhiteX * labInverse(fy + shortcut.aTerm[v]);
            shortcut.zOf[l * kLevels + v] = kWhiteZ * labInverse(fy + shortcut.bTerm[v]);
        }
    }
    shortcut.usable = srgb != nullptr && prepareMatrix(shortcut, srgb) && prepareLevels(shortcut, srgb);
}

int32_t convertLabShortcut(const LabShortcut& s, const uint8_t* lab, uint8_t* rgb, int32_t count, uint16_t* undecided,
                           uint8_t* undecidedLab) {
    int32_t doubtful = 0;
    uint8_t last[3] = {lab[0], lab[1], lab[2]};
    bool lastSure = false;
    for (int32_t i = 0; i < count; ++i, lab += 3, rgb += 3) {
        // Neighbours repeat in flat and graded areas.
        if (i > 0 && lastSure && lab[0] == last[0] && lab[1] == last[1] && lab[2] == last[2]) {
            std::memcpy(rgb, rgb - 3, 3);
            continue;
        }
        std::memcpy(last, lab, 3);
        const size_t row = static_cast<size_t>(lab[0]) * kLevels;
        const double x = s.xOf[row + lab[1]];
        const double y = s.yOf[lab[0]];
        const double z = s.zOf[row + lab[2]];
        double linear[3];
        uint16_t buckets[3];
        for (int c = 0; c < 3; ++c) {
            const double* m = s.toLinear[c];
            linear[c] = m[0] * x + m[1] * y + m[2] * z;
            buckets[c] = bucketOf(s, linear[c]);
        }
        // One test for the three: most pixels need no comparison at all.
        bool sure = true;
        if ((buckets[0] | buckets[1] | buckets[2]) < kUnsure) {
            for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>(buckets[c]);
        } else {
            for (int c = 0; c < 3; ++c) {
                const int level = levelIn(s, buckets[c], linear[c]);
                sure &= level >= 0;
                rgb[c] = static_cast<uint8_t>(level);
            }
        }
        lastSure = sure;
        if (!sure) {
            std::memcpy(undecidedLab + 3 * doubtful, last, 3);
            undecided[doubtful++] = static_cast<uint16_t>(i);
        }
    }
    return doubtful;
}

}  // namespace pxcolor
