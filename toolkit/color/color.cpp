#include "lab_shortcut.h"

#include <px/color.h>
#include <px/kernel.h>

#include <lcms2.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstddef>
#include <cstring>

static_assert(sizeof(ClrOptions) == CLR_OPTIONS_SIZE, "the option record is 1600 bytes");
static_assert(offsetof(ClrOptions, channelModel) == 1592, "ClrOptions.channelModel");
static_assert(offsetof(ClrOptions, bitsPerSample) == 1596, "ClrOptions.bitsPerSample");

struct ClrConverter {
    int32_t sourceKind;
    cmsHTRANSFORM transform;  // Lab only
    pxcolor::LabShortcut labShortcut;
};

namespace {

constexpr int32_t kCmykSamples = 4;
constexpr int32_t kLabSamples = 3;
constexpr int32_t kRgbSamples = 3;
constexpr int32_t kCmykBlockSize = 12;
constexpr int32_t kLabBlockSize = 32;
constexpr int32_t kSampleBits = 8;
constexpr uint8_t kOpaque = 255;
// Lab pixels go through the colour engine this many at a time, gathered
// into packed buffers on the stack so that any stride works without an
// allocation per call.
constexpr int32_t kLabChunk = 512;

// Option blocks announce their own size in their first field.
bool blockHasSize(const void* block, int32_t size) {
    if (block == nullptr) return false;
    int32_t stored = 0;
    std::memcpy(&stored, block, sizeof stored);
    return stored == size;
}

bool optionsFit(int32_t sourceKind, const ClrOptions* options) {
    if (options == nullptr || options->structSize != CLR_OPTIONS_SIZE) return false;
    if (options->common == nullptr || options->bitsPerSample != kSampleBits) return false;
    if (sourceKind == CLR_KIND_CMYK) return blockHasSize(options->cmykBlock, kCmykBlockSize);
    return blockHasSize(options->labBlock, kLabBlockSize);
}

// The 8-bit Lab layout the engine reads (TYPE_Lab_8) is the one Lab files
// use: L* 0..255 spans 0..100 and a*, b* are offset by 128. The v4 Lab
// profile is the one native to that layout (the engine's v2 profile gives
// the same colours for it). Optimisation is off because the engine's
// precalculated grid for 8-bit Lab input is off by tens of levels in dark
// colours and renders L* 100 as 254, 255, 254; evaluating the full
// pipeline matches the engine's double-precision result.
// The shortcut gives the same results for nearly every pixel without the
// engine's per-pixel pipeline; the engine converts the rest. Without its
// one-pixel cache the transform keeps no state, so that rows convert on
// several threads at once (the cache never changes a result).
cmsHTRANSFORM createLabTransform(pxcolor::LabShortcut& shortcut) {
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = nullptr;
    if (lab != nullptr && srgb != nullptr)
        transform = cmsCreateTransform(lab, TYPE_Lab_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    pxcolor::prepareLabShortcut(shortcut, srgb);
    if (lab != nullptr) cmsCloseProfile(lab);
    if (srgb != nullptr) cmsCloseProfile(srgb);
    return transform;
}

struct PixelLayout {
    size_t sourceStep;
    size_t targetStep;
    bool sourceHasExtra;
    bool targetHasFourth;
};

PixelLayout layoutFor(int32_t samples, int32_t sourceStride, int32_t targetStride) {
    PixelLayout layout{};
    layout.sourceStep = static_cast<size_t>(std::max(sourceStride, samples));
    layout.targetStep = static_cast<size_t>(std::max(targetStride, kRgbSamples));
    layout.sourceHasExtra = layout.sourceStep > static_cast<size_t>(samples);
    layout.targetHasFourth = layout.targetStep > static_cast<size_t>(kRgbSamples);
    return layout;
}

// Each pixel is read whole before its target is written, so a target that
// is the source itself, at a stride no wider, is never read after writing.
// Steps given as template arguments (0: the layout's) make the common
// layouts' loops free of a branch per pixel.
template <size_t SourceStep, size_t TargetStep>
void convertCmykAt(const uint8_t* source, uint8_t* target, int32_t count, const PixelLayout& layout) {
    const size_t sourceStep = SourceStep != 0 ? SourceStep : layout.sourceStep;
    const size_t targetStep = TargetStep != 0 ? TargetStep : layout.targetStep;
    const bool sourceHasExtra = SourceStep != 0 ? SourceStep > kCmykSamples : layout.sourceHasExtra;
    const bool targetHasFourth = TargetStep != 0 ? TargetStep > kRgbSamples : layout.targetHasFourth;
    for (int32_t i = 0; i < count; ++i, source += sourceStep, target += targetStep) {
        const uint8_t cyan = source[0];
        const uint8_t magenta = source[1];
        const uint8_t yellow = source[2];
        const uint8_t black = source[3];
        const uint8_t extra = sourceHasExtra ? source[kCmykSamples] : kOpaque;
        target[0] = clrCmykToRgbSample(cyan, black);
        target[1] = clrCmykToRgbSample(magenta, black);
        target[2] = clrCmykToRgbSample(yellow, black);
        if (targetHasFourth) target[3] = extra;
    }
}

#if defined(__SSE2__)
// Four packed CMYK pixels at a time, in 16-bit lanes: the same products and
// the same rounding as clrCmykToRgbSample, since for v up to 255 * 255,
// (v + 127) / 255 equals (w + (w >> 8)) >> 8 with w = v + 128. Returns the
// pixels done; the caller finishes the rest one by one. The 16 source bytes
// are loaded before the 12 or 16 target bytes are stored, and a target no
// further on than its source never reaches the next group's source.
template <size_t TargetStep>
int32_t convertCmykGroups(const uint8_t* source, uint8_t* target, int32_t count) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(128);
    int32_t done = 0;
    for (; done + 4 <= count; done += 4, source += 16, target += 4 * TargetStep) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
        __m128i lanes[2] = {_mm_unpacklo_epi8(bytes, zero), _mm_unpackhi_epi8(bytes, zero)};
        for (__m128i& v : lanes) {
            const __m128i ink = _mm_sub_epi16(full, v);
            const __m128i black = _mm_shufflehi_epi16(_mm_shufflelo_epi16(ink, 0xFF), 0xFF);
            const __m128i w = _mm_add_epi16(_mm_mullo_epi16(ink, black), half);
            v = _mm_srli_epi16(_mm_add_epi16(w, _mm_srli_epi16(w, 8)), 8);
        }
        alignas(16) uint8_t rgbx[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(rgbx), _mm_packus_epi16(lanes[0], lanes[1]));
        for (int k = 0; k < 4; ++k) {
            std::memcpy(target + k * TargetStep, rgbx + 4 * k, kRgbSamples);
            if constexpr (TargetStep > kRgbSamples) target[k * TargetStep + kRgbSamples] = kOpaque;
        }
    }
    return done;
}
#endif

void convertCmyk(const uint8_t* source, uint8_t* target, int32_t count, const PixelLayout& layout) {
#if defined(__SSE2__)
    if (layout.sourceStep == 4 && (layout.targetStep == 3 || layout.targetStep == 4)) {
        const int32_t done = layout.targetStep == 3 ? convertCmykGroups<3>(source, target, count)
                                                    : convertCmykGroups<4>(source, target, count);
        source += static_cast<size_t>(done) * layout.sourceStep;
        target += static_cast<size_t>(done) * layout.targetStep;
        count -= done;
    }
#endif
    if (layout.sourceStep == 4 && layout.targetStep == 3) return convertCmykAt<4, 3>(source, target, count, layout);
    if (layout.sourceStep == 4 && layout.targetStep == 4) return convertCmykAt<4, 4>(source, target, count, layout);
    if (layout.sourceStep == 5 && layout.targetStep == 4) return convertCmykAt<5, 4>(source, target, count, layout);
    convertCmykAt<0, 0>(source, target, count, layout);
}

// A whole chunk is gathered before any of it is written back, which keeps
// in-place conversion safe for the same reason as above.
void convertLabPacked(const ClrConverter& converter, const uint8_t* lab, uint8_t* rgb, int32_t count) {
    if (!converter.labShortcut.usable) {
        cmsDoTransform(converter.transform, lab, rgb, static_cast<cmsUInt32Number>(count));
        return;
    }
    uint16_t undecided[kLabChunk];
    uint8_t doubtLab[kLabChunk * kLabSamples];
    const int32_t doubtful = pxcolor::convertLabShortcut(converter.labShortcut, lab, rgb, count, undecided, doubtLab);
    if (doubtful == 0) return;
    uint8_t doubtRgb[kLabChunk * kRgbSamples];
    cmsDoTransform(converter.transform, doubtLab, doubtRgb, static_cast<cmsUInt32Number>(doubtful));
    for (int32_t i = 0; i < doubtful; ++i) std::memcpy(rgb + undecided[i] * 3, doubtRgb + i * 3, 3);
}

void convertLabChunk(const ClrConverter& converter, const uint8_t* source, uint8_t* target, int32_t count,
                     const PixelLayout& layout) {
    uint8_t lab[kLabChunk * kLabSamples] = {};
    uint8_t rgb[kLabChunk * kRgbSamples];
    uint8_t extra[kLabChunk];
    for (int32_t i = 0; i < count; ++i, source += layout.sourceStep) {
        lab[i * 3] = source[0];
        lab[i * 3 + 1] = source[1];
        lab[i * 3 + 2] = source[2];
        extra[i] = layout.sourceHasExtra ? source[kLabSamples] : kOpaque;
    }
    convertLabPacked(converter, lab, rgb, count);
    for (int32_t i = 0; i < count; ++i, target += layout.targetStep) {
        target[0] = rgb[i * 3];
        target[1] = rgb[i * 3 + 1];
        target[2] = rgb[i * 3 + 2];
        if (layout.targetHasFourth) target[3] = extra[i];
    }
}

void convertLab(const ClrConverter& converter, const uint8_t* source, uint8_t* target, int32_t count,
                const PixelLayout& layout) {
    // Packed rows need no gathering: the converter reads each pixel whole
    // before writing it, and keeps the Lab bytes of those it hands on.
    const bool packed =
        converter.labShortcut.usable && layout.sourceStep == kLabSamples && layout.targetStep == kRgbSamples;
    if (packed) {
        for (int32_t done = 0; done < count; done += kLabChunk) {
            const size_t at = static_cast<size_t>(done) * kLabSamples;
            convertLabPacked(converter, source + at, target + at, std::min(kLabChunk, count - done));
        }
        return;
    }
    for (int32_t done = 0; done < count; done += kLabChunk) {
        const int32_t n = std::min(kLabChunk, count - done);
        convertLabChunk(converter, source + static_cast<size_t>(done) * layout.sourceStep,
                        target + static_cast<size_t>(done) * layout.targetStep, n, layout);
    }
}

}  // namespace

extern "C" {

PX_COLOR_API int32_t ClrCreateConverter(ClrConverter** converter, int32_t sourceKind, int32_t targetKind,
                                        const ClrOptions* options) {
    if (converter == nullptr) return RC_BAD_PARAMETER;
    *converter = nullptr;
    if (targetKind != CLR_KIND_RGB) return RC_BAD_PARAMETER;
    if (sourceKind != CLR_KIND_CMYK && sourceKind != CLR_KIND_LAB) return RC_BAD_PARAMETER;
    if (!optionsFit(sourceKind, options)) return RC_BAD_PARAMETER;
    auto* created = static_cast<ClrConverter*>(KrnAlloc(sizeof(ClrConverter)));
    if (created == nullptr) return RC_NO_MEMORY;
    created->sourceKind = sourceKind;
    created->transform = nullptr;
    created->labShortcut.usable = false;
    if (sourceKind == CLR_KIND_LAB) {
        created->transform = createLabTransform(created->labShortcut);
        if (created->transform == nullptr) {
            KrnFree(created);
            return RC_FAILURE;
        }
    }
    *converter = created;
    return RC_SUCCESS;
}

PX_COLOR_API int32_t ClrConvertPixels(ClrConverter* converter, const void* source, void* target, int32_t pixelCount,
                                      int32_t sourceStride, int32_t targetStride, int32_t /*reserved*/) {
    if (converter == nullptr || source == nullptr || target == nullptr || pixelCount < 0) return RC_BAD_PARAMETER;
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(target);
    if (converter->sourceKind == CLR_KIND_CMYK) {
        convertCmyk(in, out, pixelCount, layoutFor(kCmykSamples, sourceStride, targetStride));
        return RC_SUCCESS;
    }
    convertLab(*converter, in, out, pixelCount, layoutFor(kLabSamples, sourceStride, targetStride));
    return RC_SUCCESS;
}

PX_COLOR_API int32_t ClrFreeConverter(ClrConverter* converter) {
    if (converter == nullptr) return RC_SUCCESS;
    if (converter->transform != nullptr) cmsDeleteTransform(converter->transform);
    KrnFree(converter);
    return RC_SUCCESS;
}

}  // extern "C"
