/* libpximage: whole-bitmap channel operations. */
#ifndef PX_IMAGE_H
#define PX_IMAGE_H

#include <px/records.h>
#include <px/results.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PX_IMAGE_API __attribute__((visibility("default")))
#else
#define PX_IMAGE_API
#endif

#define IMG_MERGE_RGB 0   /* planes red, green, blue -> 24-bit RGB */
#define IMG_MERGE_CMYK 1  /* planes yellow, magenta, cyan, black, inverted (255 = no ink) -> 24-bit RGB */

/* destination becomes a 24-bit colour bitmap with storage of its own, built
 * from 8-bit planes of equal size (an array of records, structSize apart).
 * CMYK uses the same formula as the colour library's CMYK converter.
 * RC_BAD_PARAMETER for planes that are not 8-bit or differ in size. */
PX_IMAGE_API int32_t ImgMergeChannels(BitmapHandle* destination, BitmapHandle* planes,
                                      int32_t structSize, int32_t kind);
/* Gives three planes storage and the 8-bit samples of a 24- or 32-bit
 * source in the order blue, green, red. kind 0 only. */
PX_IMAGE_API int32_t ImgSplitChannels(const BitmapHandle* source, BitmapHandle* planes,
                                      int32_t structSize, int32_t kind);
/* Every sample v of an 8-bit bitmap becomes 255 - v, in place. */
PX_IMAGE_API int32_t ImgInvertBitmap(BitmapHandle* bitmap);

#ifdef __cplusplus
}
#endif

#endif
