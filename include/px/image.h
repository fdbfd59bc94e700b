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

#define IMG_MERGE_RGB 0 /* planes red, green, blue -> 24-bit RGB */
#define IMG_MERGE_CMYK                                                      \
    1 /* planes yellow, magenta, cyan, black -> 24-bit RGB; the samples are \
       * ink amounts (255 = full ink), i.e. a file's stored samples after   \
       * ImgInvertBitmap, as the colour library's CMYK converter takes them */

/* destination becomes a 24-bit colour bitmap with storage of its own, built
 * from 8-bit planes of equal size (an array of records, structSize apart);
 * it takes the first plane's orientation and resolution. destination is
 * taken as a record without storage: whatever it held is overwritten, not
 * freed (release it first). CMYK uses the same formula as the colour
 * library's CMYK converter (clrCmykToRgbSample). RC_BAD_PARAMETER, with
 * destination untouched, for an unknown kind, planes that are not 8-bit,
 * have no storage or differ in size; a kernel failure is passed on. */
PX_IMAGE_API int32_t ImgMergeChannels(BitmapHandle* destination, BitmapHandle* planes, int32_t structSize,
                                      int32_t kind);
/* Gives three planes storage (no palette: grey) and the 8-bit samples of
 * a 24- or 32-bit source in the order blue, green, red; the planes take the
 * source's orientation and resolution. Like the merge's destination, the
 * planes are overwritten, not freed, and are written only on success.
 * kind 0 only, else RC_BAD_PARAMETER. */
PX_IMAGE_API int32_t ImgSplitChannels(const BitmapHandle* source, BitmapHandle* planes, int32_t structSize,
                                      int32_t kind);
/* Every sample v of an 8-bit bitmap becomes 255 - v, in place (the row
 * padding is left alone). RC_BAD_PARAMETER for another depth or no storage. */
PX_IMAGE_API int32_t ImgInvertBitmap(BitmapHandle* bitmap);

#ifdef __cplusplus
}
#endif

#endif
