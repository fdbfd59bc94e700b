/* libpxcolor: CMYK and CIE Lab to RGB converters. */
#ifndef PX_COLOR_H
#define PX_COLOR_H

#include <px/records.h>
#include <px/results.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PX_COLOR_API __attribute__((visibility("default")))
#else
#define PX_COLOR_API
#endif

#define CLR_KIND_RGB 0
#define CLR_KIND_CMYK 2
#define CLR_KIND_LAB 7

#define CLR_OPTIONS_SIZE 1600

/* Option record given to ClrCreateConverter. Every field not listed is 0.
 * structSize holds CLR_OPTIONS_SIZE. */
typedef struct ClrOptions {
    int32_t structSize;
    int32_t model; /* 2 CMYK, 1 Lab */
    void* common;  /* 20-byte block, first field 50 */
    uint8_t reserved[1560];
    void* cmykBlock;       /* CMYK: 12-byte block 12, 250, 1 */
    void* labBlock;        /* Lab: 32-byte block 32, 16, 0, 100, 130, 260, 130, 260 */
    int32_t channelModel;  /* 2 CMYK, 1 Lab */
    int32_t bitsPerSample; /* 8 */
} ClrOptions;

typedef struct ClrConverter ClrConverter;

/* RC_SUCCESS and *converter, or RC_BAD_PARAMETER (unknown kinds, a bad
 * record), RC_NO_MEMORY, RC_FAILURE (the colour engine refused); on failure
 * *converter is NULL. A record is bad unless structSize is
 * CLR_OPTIONS_SIZE, common is set, bitsPerSample is 8 and the block of the
 * source model is set with its size (12 CMYK, 32 Lab) in its first field.
 * The record is not kept; the blocks are not read after the call. */
PX_COLOR_API int32_t ClrCreateConverter(ClrConverter** converter, int32_t sourceKind, int32_t targetKind,
                                        const ClrOptions* options);
/* Converts pixelCount pixels. Source pixels are sourceStride bytes apart
 * (values below the model's sample count mean packed: 4 for CMYK, 3 for
 * Lab); target pixels targetStride bytes apart (below 3 means 3), red,
 * green, blue, and a fourth byte, when targetStride is 4 or more, copied
 * from the source byte that follows the colour samples when the source
 * stride has room for one, else 255.
 * CMYK samples are ink amounts, 255 = full ink:
 *   R = round((255 - C) * (255 - K) / 255), G from M, B from Y.
 * Lab samples use the 8-bit encoding: L* = byte * 100 / 255, a* and b* =
 * byte - 128, converted from D50 Lab to sRGB (relative colorimetric).
 * source and target may not overlap unless they are the same buffer with
 * targetStride <= sourceStride. Target bytes past the fourth are left
 * alone; reserved is ignored. Never allocates. RC_SUCCESS, or
 * RC_BAD_PARAMETER for a null argument or a negative count. */
PX_COLOR_API int32_t ClrConvertPixels(ClrConverter* converter, const void* source, void* target, int32_t pixelCount,
                                      int32_t sourceStride, int32_t targetStride, int32_t reserved);
PX_COLOR_API int32_t ClrFreeConverter(ClrConverter* converter);

/* The CMYK formula on one sample's ink amounts (255 = full ink), rounded to
 * nearest, shared with ImgMergeChannels. */
static inline uint8_t clrCmykToRgbSample(uint8_t ink, uint8_t black) {
    return (uint8_t)(((255u - ink) * (255u - black) + 127u) / 255u);
}

#ifdef __cplusplus
}
#endif

#endif
