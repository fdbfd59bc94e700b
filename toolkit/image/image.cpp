#include <px/color.h>
#include <px/image.h>
#include <px/kernel.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr int32_t kMaxPlanes = 4;
constexpr int32_t kPlaneBits = 8;
constexpr int32_t kColourBits = 24;
constexpr int32_t kSplitPlanes = 3;
// What KrnAllocateBitmap is asked for: plain storage, zeroed.
constexpr int32_t kAllocateStorage = 1;

int32_t mergePlaneCount(int32_t kind) {
    if (kind == IMG_MERGE_RGB) return 3;
    if (kind == IMG_MERGE_CMYK) return 4;
    return 0;
}

// The caller's array may use a record stride other than sizeof, and that
// stride need not keep records aligned, so records are moved with memcpy.
void readRecords(const BitmapHandle* base, int32_t structSize, int32_t count, BitmapHandle* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(base);
    for (int32_t i = 0; i < count; ++i)
        std::memcpy(&out[i], bytes + static_cast<size_t>(i) * static_cast<size_t>(structSize), sizeof(BitmapHandle));
}

void writeRecords(BitmapHandle* base, int32_t structSize, int32_t count, const BitmapHandle* in) {
    auto* bytes = reinterpret_cast<unsigned char*>(base);
    for (int32_t i = 0; i < count; ++i)
        std::memcpy(bytes + static_cast<size_t>(i) * static_cast<size_t>(structSize), &in[i], sizeof(BitmapHandle));
}

bool hasStorage(const BitmapHandle& bitmap, int32_t bitsPerPixel) {
    if (bitmap.bitsPerPixel != bitsPerPixel || bitmap.pixels == nullptr) return false;
    if (bitmap.width <= 0 || bitmap.height <= 0) return false;
    const int64_t rowBytes = static_cast<int64_t>(bitmap.width) * (bitsPerPixel / 8);
    return bitmap.bytesPerLine >= rowBytes;
}

bool planesMatch(const BitmapHandle* planes, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (!hasStorage(planes[i], kPlaneBits)) return false;
        if (planes[i].width != planes[0].width || planes[i].height != planes[0].height) return false;
    }
    return true;
}

const uint8_t* rowOf(const BitmapHandle& bitmap, int32_t row) {
    return bitmap.pixels + static_cast<size_t>(row) * static_cast<size_t>(bitmap.bytesPerLine);
}

uint8_t* rowOf(BitmapHandle& bitmap, int32_t row) {
    return bitmap.pixels + static_cast<size_t>(row) * static_cast<size_t>(bitmap.bytesPerLine);
}

// A fresh bitmap with zeroed storage that describes the same picture as
// model: same size, row order and resolution. Nothing is left to release
// when it fails.
int32_t createLike(BitmapHandle* bitmap, const BitmapHandle& model, int32_t bitsPerPixel) {
    int32_t rc = KrnInitBitmap(bitmap, PX_BITMAP_STRUCT_SIZE, model.width, model.height, bitsPerPixel);
    if (rc != RC_SUCCESS) return rc;
    rc = KrnAllocateBitmap(bitmap, kAllocateStorage);
    if (rc != RC_SUCCESS) {
        KrnFreeBitmap(bitmap);
        return rc;
    }
    bitmap->orientation = model.orientation;
    bitmap->xResolution = model.xResolution;
    bitmap->yResolution = model.yResolution;
    return RC_SUCCESS;
}

void mergeRgbRow(uint8_t* out, const uint8_t* red, const uint8_t* green, const uint8_t* blue, int32_t width) {
    for (int32_t x = 0; x < width; ++x, out += 3) {
        out[0] = red[x];
        out[1] = green[x];
        out[2] = blue[x];
    }
}

void mergeCmykRow(uint8_t* out, const uint8_t* yellow, const uint8_t* magenta, const uint8_t* cyan,
                  const uint8_t* black, int32_t width) {
    for (int32_t x = 0; x < width; ++x, out += 3) {
        out[0] = clrCmykToRgbSample(cyan[x], black[x]);
        out[1] = clrCmykToRgbSample(magenta[x], black[x]);
        out[2] = clrCmykToRgbSample(yellow[x], black[x]);
    }
}

void mergeRows(BitmapHandle& merged, const BitmapHandle* planes, int32_t kind) {
    for (int32_t y = 0; y < merged.height; ++y) {
        if (kind == IMG_MERGE_RGB)
            mergeRgbRow(rowOf(merged, y), rowOf(planes[0], y), rowOf(planes[1], y), rowOf(planes[2], y), merged.width);
        else
            mergeCmykRow(rowOf(merged, y), rowOf(planes[0], y), rowOf(planes[1], y), rowOf(planes[2], y),
                         rowOf(planes[3], y), merged.width);
    }
}

void splitRows(const BitmapHandle& source, BitmapHandle* planes) {
    const int32_t step = source.bitsPerPixel / 8;
    for (int32_t y = 0; y < source.height; ++y) {
        const uint8_t* in = rowOf(source, y);
        uint8_t* blue = rowOf(planes[0], y);
        uint8_t* green = rowOf(planes[1], y);
        uint8_t* red = rowOf(planes[2], y);
        for (int32_t x = 0; x < source.width; ++x, in += step) {
            red[x] = in[0];
            green[x] = in[1];
            blue[x] = in[2];
        }
    }
}

void freeAll(BitmapHandle* bitmaps, int32_t count) {
    for (int32_t i = 0; i < count; ++i) KrnFreeBitmap(&bitmaps[i]);
}

}  // namespace

extern "C" {

// The destination is taken as a record without storage of its own (the
// caller releases any it had): the module hands over an uninitialised
// record, so nothing in it may be trusted, least of all a storage pointer.
// The result is built aside and stored only on success, which keeps the
// destination untouched on failure and lets it alias one of the planes.
PX_IMAGE_API int32_t ImgMergeChannels(BitmapHandle* destination, BitmapHandle* planes, int32_t structSize,
                                      int32_t kind) {
    const int32_t count = mergePlaneCount(kind);
    if (count == 0 || destination == nullptr || planes == nullptr) return RC_BAD_PARAMETER;
    if (structSize < static_cast<int32_t>(sizeof(BitmapHandle))) return RC_BAD_PARAMETER;
    BitmapHandle source[kMaxPlanes];
    readRecords(planes, structSize, count, source);
    if (!planesMatch(source, count)) return RC_BAD_PARAMETER;
    BitmapHandle merged;
    const int32_t rc = createLike(&merged, source[0], kColourBits);
    if (rc != RC_SUCCESS) return rc;
    mergeRows(merged, source, kind);
    std::memcpy(destination, &merged, sizeof merged);
    return RC_SUCCESS;
}

// Like the merge destination, the planes are taken as records without
// storage and are written only when all three are complete. They get no
// palette: the kernel reads an 8-bit bitmap without one as grey.
PX_IMAGE_API int32_t ImgSplitChannels(const BitmapHandle* source, BitmapHandle* planes, int32_t structSize,
                                      int32_t kind) {
    if (source == nullptr || planes == nullptr || kind != 0) return RC_BAD_PARAMETER;
    if (structSize < static_cast<int32_t>(sizeof(BitmapHandle))) return RC_BAD_PARAMETER;
    if (!hasStorage(*source, 24) && !hasStorage(*source, 32)) return RC_BAD_PARAMETER;
    BitmapHandle split[kSplitPlanes];
    for (int32_t i = 0; i < kSplitPlanes; ++i) {
        const int32_t rc = createLike(&split[i], *source, kPlaneBits);
        if (rc != RC_SUCCESS) {
            freeAll(split, i);
            return rc;
        }
    }
    splitRows(*source, split);
    writeRecords(planes, structSize, kSplitPlanes, split);
    return RC_SUCCESS;
}

PX_IMAGE_API int32_t ImgInvertBitmap(BitmapHandle* bitmap) {
    if (bitmap == nullptr || !hasStorage(*bitmap, kPlaneBits)) return RC_BAD_PARAMETER;
    for (int32_t y = 0; y < bitmap->height; ++y) {
        uint8_t* row = rowOf(*bitmap, y);
        for (int32_t x = 0; x < bitmap->width; ++x) row[x] = static_cast<uint8_t>(255 - row[x]);
    }
    return RC_SUCCESS;
}

}  // extern "C"
