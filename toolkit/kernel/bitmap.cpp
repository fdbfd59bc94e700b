// Bitmap records: set-up, storage, palettes, fill, copy and row access.
//
// Storage is kept top row first in memory, height rows of bytesPerLine bytes.
// 1- and 4-bit pixels are packed most significant bits first. A 1-, 4- or
// 8-bit bitmap without a palette reads as the depth's grey ramp (for 1 bit:
// 0 black, 1 white).
#include "kernel_api.h"

#include <cstring>

namespace {

// Bitmap list items are described in the caller's record with the list's
// storage; this mark, in bytes the record leaves to the kernel, keeps
// KrnFreeBitmap and in-place operations from releasing what the list owns.
constexpr uint32_t kBorrowedMark = 0x5453494cu;  // "LIST"

bool validRecord(const BitmapHandle* bitmap) { return bitmap && pxkrn::hasValidShape(bitmap); }

int32_t levelsOf(int32_t bitsPerPixel) { return bitsPerPixel >= 8 ? 256 : 1 << bitsPerPixel; }

// Entries of the palette that pixel values can select.
int32_t entriesInUse(const BitmapHandle* bitmap) {
    int32_t levels = levelsOf(bitmap->bitsPerPixel);
    if (bitmap->colors > 0 && bitmap->colors < levels) return bitmap->colors;
    return levels;
}

int32_t nearestEntry(const BitmapHandle* bitmap, uint8_t r, uint8_t g, uint8_t b) {
    int32_t best = 0;
    int64_t bestDistance = INT64_MAX;
    for (int32_t i = 0; i < entriesInUse(bitmap); ++i) {
        PaletteEntry e = pxkrn::paletteColor(bitmap, static_cast<uint32_t>(i));
        int64_t dr = e.red - r, dg = e.green - g, db = e.blue - b;
        int64_t distance = dr * dr + dg * dg + db * db;
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// The bytes of one pixel of the fill colour, for depths of 8 bits and more.
int32_t fillPattern(const BitmapHandle* bitmap, uint32_t color, uint8_t* pattern) {
    uint8_t r = (color >> 16) & 0xff, g = (color >> 8) & 0xff, b = color & 0xff;
    uint16_t samples[3] = {static_cast<uint16_t>(r * 257), static_cast<uint16_t>(g * 257),
                           static_cast<uint16_t>(b * 257)};
    switch (bitmap->bitsPerPixel) {
        case 8: pattern[0] = static_cast<uint8_t>(nearestEntry(bitmap, r, g, b)); return 1;
        case 16: {
            uint16_t y = pxkrn::luminance16({samples[0], samples[1], samples[2]});
            std::memcpy(pattern, &y, 2);
            return 2;
        }
        case 24:
            pattern[0] = r;
            pattern[1] = g;
            pattern[2] = b;
            return 3;
        case 32:
            pattern[0] = r;
            pattern[1] = g;
            pattern[2] = b;
            pattern[3] = 255;
            return 4;
        default: std::memcpy(pattern, samples, 6); return 6;
    }
}

// Gives the record a cleared palette block of its own (a borrowed record's
// palette is the list's and stays untouched).
bool ownPalette(BitmapHandle* bitmap) {
    if (!bitmap->palette || pxkrn::isBorrowed(bitmap)) {
        PaletteEntry* palette = pxkrn::allocatePalette();
        if (!palette) return false;
        if (!pxkrn::isBorrowed(bitmap)) pxkrn::release(bitmap->palette);
        bitmap->palette = palette;
    }
    std::memset(bitmap->palette, 0, 256 * sizeof(PaletteEntry));
    return true;
}

}  // namespace

namespace pxkrn {

bool isSupportedDepth(int32_t bits) {
    switch (bits) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
        case 48: return true;
        default: return false;
    }
}

bool isPaletteDepth(int32_t bits) { return bits == 1 || bits == 4 || bits == 8; }

bool hasValidShape(const BitmapHandle* bitmap) {
    if (bitmap->width < 0 || bitmap->height < 0) return false;
    if (!isSupportedDepth(bitmap->bitsPerPixel)) return false;
    int64_t rowBytes = (static_cast<int64_t>(bitmap->width) * bitmap->bitsPerPixel + 7) / 8;
    return bitmap->bytesPerLine >= rowBytes;
}

bool storageBytes(const BitmapHandle* shape, uint64_t* bytes) {
    if (!hasValidShape(shape)) return false;
    *bytes = static_cast<uint64_t>(shape->height) * static_cast<uint64_t>(shape->bytesPerLine);
    return true;
}

bool hasStorage(const BitmapHandle* bitmap) {
    uint64_t bytes = 0;
    if (!bitmap || !(bitmap->flags & PX_BITMAP_OWNS_STORAGE) || !bitmap->pixels) return false;
    return storageBytes(bitmap, &bytes) && blockSize(bitmap->pixels) >= bytes;
}

int32_t allocatePixels(const BitmapHandle* shape, uint8_t** pixels) {
    uint64_t bytes = 0;
    *pixels = nullptr;
    if (!storageBytes(shape, &bytes)) return RC_BAD_PARAMETER;
    if (bytes > maxBitmapBytes()) return RC_BAD_PARAMETER;
    *pixels = static_cast<uint8_t*>(allocateZeroed(bytes, maxBitmapBytes()));
    return *pixels ? RC_SUCCESS : RC_NO_MEMORY;
}

PaletteEntry* allocatePalette() {
    return static_cast<PaletteEntry*>(allocateZeroed(256 * sizeof(PaletteEntry), UINT64_MAX));
}

int32_t fillGrayRamp(PaletteEntry* palette, int32_t bitsPerPixel) {
    int32_t levels = levelsOf(bitsPerPixel);
    for (int32_t i = 0; i < levels; ++i) {
        uint8_t v = static_cast<uint8_t>(i * 255 / (levels - 1));
        palette[i] = PaletteEntry{v, v, v, 0};
    }
    return levels;
}

bool isBorrowed(const BitmapHandle* bitmap) {
    uint32_t mark;
    std::memcpy(&mark, bitmap->reserved4, sizeof mark);
    return mark == kBorrowedMark;
}

void clearBorrowed(BitmapHandle* bitmap) { std::memset(bitmap->reserved4, 0, sizeof(uint32_t)); }

void markBorrowed(BitmapHandle* bitmap) { std::memcpy(bitmap->reserved4, &kBorrowedMark, sizeof(uint32_t)); }

void replaceStorage(BitmapHandle* bitmap, uint8_t* pixels, PaletteEntry* palette) {
    bool borrowed = isBorrowed(bitmap);
    if (!borrowed && (bitmap->flags & PX_BITMAP_OWNS_STORAGE)) release(bitmap->pixels);
    bitmap->pixels = pixels;
    bitmap->flags |= PX_BITMAP_OWNS_STORAGE;
    if (palette && palette != bitmap->palette) {
        if (!borrowed) release(bitmap->palette);
        bitmap->palette = palette;
    }
    clearBorrowed(bitmap);
}

int32_t copyBitmap(BitmapHandle* destination, const BitmapHandle* source) {
    uint8_t* pixels = nullptr;
    PaletteEntry* palette = nullptr;
    bool owns = hasStorage(source);
    if (owns) {
        int32_t rc = allocatePixels(source, &pixels);
        if (rc != RC_SUCCESS) return rc;
    }
    if (source->palette) {
        palette = allocatePalette();
        if (!palette) {
            release(pixels);
            return RC_NO_MEMORY;
        }
        std::memcpy(palette, source->palette, 256 * sizeof(PaletteEntry));
    }
    uint64_t bytes = 0;
    if (owns && storageBytes(source, &bytes)) std::memcpy(pixels, source->pixels, bytes);
    std::memmove(destination, source, sizeof(BitmapHandle));
    destination->structSize = PX_BITMAP_STRUCT_SIZE;
    destination->pixels = pixels;
    destination->palette = palette;
    destination->flags = owns ? (source->flags | PX_BITMAP_OWNS_STORAGE) : (source->flags & ~PX_BITMAP_OWNS_STORAGE);
    clearBorrowed(destination);
    return RC_SUCCESS;
}

PaletteEntry paletteColor(const BitmapHandle* bitmap, uint32_t index) {
    if (bitmap->palette) return bitmap->palette[index & 0xff];
    int32_t levels = levelsOf(bitmap->bitsPerPixel);
    uint8_t v = static_cast<uint8_t>((index % static_cast<uint32_t>(levels)) * 255 / (levels - 1));
    return PaletteEntry{v, v, v, 0};
}

uint16_t luminance16(Rgb16 c) {
    uint32_t y = 19595u * c.r + 38470u * c.g + 7471u * c.b + 32768u;
    return static_cast<uint16_t>(y >> 16);
}

uint8_t luminance8(uint8_t r, uint8_t g, uint8_t b) {
    uint32_t y = 19595u * r + 38470u * g + 7471u * b + 32768u;
    return static_cast<uint8_t>(y >> 16);
}

bool isGray(const BitmapHandle* bitmap) {
    if (bitmap->bitsPerPixel == 16) return true;
    if (!isPaletteDepth(bitmap->bitsPerPixel)) return false;
    if (!bitmap->palette) return true;
    int32_t levels = levelsOf(bitmap->bitsPerPixel);
    if (bitmap->colors != 0 && bitmap->colors != levels) return false;
    for (int32_t i = 0; i < levels; ++i) {
        uint8_t v = static_cast<uint8_t>(i * 255 / (levels - 1));
        const PaletteEntry& e = bitmap->palette[i];
        if (e.red != v || e.green != v || e.blue != v) return false;
    }
    return true;
}

}  // namespace pxkrn

namespace {

int32_t copyRowOut(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t column, int32_t byteCount) {
    if (!pxkrn::hasStorage(bitmap) || !buffer || byteCount <= 0) return 0;
    if (row < 0 || row >= bitmap->height || column < 0 || column >= bitmap->bytesPerLine) return 0;
    int32_t n = byteCount < bitmap->bytesPerLine - column ? byteCount : bitmap->bytesPerLine - column;
    std::memcpy(buffer, bitmap->pixels + static_cast<int64_t>(row) * bitmap->bytesPerLine + column, n);
    return n;
}

}  // namespace

extern "C" {

PX_KERNEL_API int32_t KrnBytesPerLine(int32_t width, int32_t bitsPerPixel) {
    if (width < 0 || !pxkrn::isSupportedDepth(bitsPerPixel)) return 0;
    int64_t bytes = (static_cast<int64_t>(width) * bitsPerPixel + 7) / 8;
    int64_t padded = (bytes + 3) & ~int64_t{3};
    return padded > INT32_MAX ? 0 : static_cast<int32_t>(padded);
}

PX_KERNEL_API int32_t KrnInitBitmap(BitmapHandle* bitmap, int32_t structSize, int32_t width, int32_t height,
                                    int32_t bitsPerPixel) {
    if (!bitmap || structSize < PX_BITMAP_STRUCT_SIZE) return RC_BAD_PARAMETER;
    if (!pxkrn::isSupportedDepth(bitsPerPixel)) return RC_BAD_BITS_PER_PIXEL;
    if (width < 0 || height < 0) return RC_BAD_PARAMETER;
    int32_t bytesPerLine = KrnBytesPerLine(width, bitsPerPixel);
    if (bytesPerLine == 0 && width > 0) return RC_BAD_PARAMETER;
    std::memset(bitmap, 0, sizeof(BitmapHandle));
    bitmap->structSize = PX_BITMAP_STRUCT_SIZE;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPerPixel = bitsPerPixel;
    bitmap->bytesPerLine = bytesPerLine;
    bitmap->orientation = 1;
    bitmap->xResolution = 72;
    bitmap->yResolution = 72;
    return RC_SUCCESS;
}

// Storage that the record held is released first; the palette stays.
PX_KERNEL_API int32_t KrnAllocateBitmap(BitmapHandle* bitmap, int32_t options) {
    (void)options;
    if (pxkrn::hookFails(KRN_TEST_BITMAP)) return RC_NO_MEMORY;
    if (!bitmap || !pxkrn::isSupportedDepth(bitmap->bitsPerPixel)) return RC_BAD_PARAMETER;
    if (bitmap->width < 0 || bitmap->height < 0) return RC_BAD_PARAMETER;
    int32_t bytesPerLine = KrnBytesPerLine(bitmap->width, bitmap->bitsPerPixel);
    if (bytesPerLine == 0 && bitmap->width > 0) return RC_BAD_PARAMETER;
    BitmapHandle shape = *bitmap;
    shape.bytesPerLine = bytesPerLine;
    uint8_t* pixels = nullptr;
    int32_t rc = pxkrn::allocatePixels(&shape, &pixels);
    if (rc != RC_SUCCESS) return rc;
    bitmap->bytesPerLine = bytesPerLine;
    pxkrn::replaceStorage(bitmap, pixels, nullptr);
    return RC_SUCCESS;
}

PX_KERNEL_API int32_t KrnPrepareBitmap(BitmapHandle* bitmap) {
    return validRecord(bitmap) ? RC_SUCCESS : RC_BAD_PARAMETER;
}

// The depth's grey ramp: 256 entries for 8 bits (and deeper bitmaps, which
// do not use it), 16 for 4 bits, black and white for 1 bit; colors says how
// many.
PX_KERNEL_API int32_t KrnSetGrayPalette(BitmapHandle* bitmap) {
    if (pxkrn::hookFails(KRN_TEST_BITMAP)) return RC_NO_MEMORY;
    if (!validRecord(bitmap)) return RC_BAD_PARAMETER;
    if (!ownPalette(bitmap)) return RC_NO_MEMORY;
    bitmap->colors = pxkrn::fillGrayRamp(bitmap->palette, bitmap->bitsPerPixel);
    return RC_SUCCESS;
}

PX_KERNEL_API int32_t KrnSetBitmapPalette(BitmapHandle* bitmap, const PaletteEntry* entries, int32_t count) {
    if (pxkrn::hookFails(KRN_TEST_BITMAP)) return RC_NO_MEMORY;
    if (!validRecord(bitmap) || count < 0 || count > 256 || (count > 0 && !entries)) return RC_BAD_PARAMETER;
    if (!ownPalette(bitmap)) return RC_NO_MEMORY;
    if (count > 0) std::memcpy(bitmap->palette, entries, static_cast<size_t>(count) * sizeof(PaletteEntry));
    bitmap->colors = count;
    return RC_SUCCESS;
}

// 1 for a 1-, 4- or 8-bit bitmap whose palette is the depth's full grey ramp
// (256 entries at 8 bits; colors 0 counts as all of them) or that has no
// palette, and for 16-bit grey; 0 for a shorter palette, any other palette
// and colour depths.
PX_KERNEL_API int32_t KrnIsGrayscaleBitmap(const BitmapHandle* bitmap) {
    return validRecord(bitmap) && pxkrn::isGray(bitmap) ? 1 : 0;
}

// A row is filled pixel by pixel once and copied to the other rows (only its
// pixels: the padding of each row stays as it was), so that a plane the size
// of a large layer fills at memory speed.
PX_KERNEL_API int32_t KrnFillBitmap(BitmapHandle* bitmap, uint32_t color) {
    if (!pxkrn::hasStorage(bitmap)) return RC_BAD_PARAMETER;
    int32_t bits = bitmap->bitsPerPixel;
    if (bits < 8) {
        int32_t index = nearestEntry(bitmap, (color >> 16) & 0xff, (color >> 8) & 0xff, color & 0xff);
        for (int32_t y = 0; y < bitmap->height; ++y) {
            uint8_t* row = bitmap->pixels + static_cast<int64_t>(y) * bitmap->bytesPerLine;
            for (int32_t x = 0; x < bitmap->width; ++x) pxkrn::setPacked(row, x, bits, static_cast<uint32_t>(index));
        }
        return RC_SUCCESS;
    }
    if (bitmap->height == 0) return RC_SUCCESS;
    uint8_t pattern[8];
    const int32_t size = fillPattern(bitmap, color, pattern);
    const size_t used = static_cast<size_t>(bitmap->width) * static_cast<size_t>(size);
    uint8_t* first = bitmap->pixels;
    if (size == 1) std::memset(first, pattern[0], used);
    for (int32_t x = 0; size > 1 && x < bitmap->width; ++x)
        std::memcpy(first + static_cast<int64_t>(x) * size, pattern, size);
    for (int32_t y = 1; y < bitmap->height; ++y)
        std::memcpy(bitmap->pixels + static_cast<int64_t>(y) * bitmap->bytesPerLine, first, used);
    return RC_SUCCESS;
}

PX_KERNEL_API int32_t KrnCopyBitmap(BitmapHandle* destination, const BitmapHandle* source, int32_t structSize) {
    if (pxkrn::hookFails(KRN_TEST_BITMAP)) return RC_NO_MEMORY;
    if (!destination || !validRecord(source) || structSize < PX_BITMAP_STRUCT_SIZE) return RC_BAD_PARAMETER;
    if (destination == source) return RC_SUCCESS;
    return pxkrn::copyBitmap(destination, source);
}

PX_KERNEL_API int32_t KrnGetBitmapRow(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t byteCount) {
    if (pxkrn::hookFails(KRN_TEST_BITMAP)) return 0;
    return copyRowOut(bitmap, buffer, row, 0, byteCount);
}

PX_KERNEL_API int32_t KrnGetBitmapRowPart(const BitmapHandle* bitmap, void* buffer, int32_t row, int32_t column,
                                          int32_t byteCount) {
    if (pxkrn::hookFails(KRN_TEST_BITMAP)) return 0;
    return copyRowOut(bitmap, buffer, row, column, byteCount);
}

PX_KERNEL_API int32_t KrnPutBitmapRowPart(BitmapHandle* bitmap, const void* buffer, int32_t row, int32_t column,
                                          int32_t byteCount) {
    if (pxkrn::hookFails(KRN_TEST_BITMAP)) return 0;
    if (!pxkrn::hasStorage(bitmap) || !buffer || byteCount <= 0) return 0;
    if (row < 0 || row >= bitmap->height || column < 0 || column >= bitmap->bytesPerLine) return 0;
    int32_t n = byteCount < bitmap->bytesPerLine - column ? byteCount : bitmap->bytesPerLine - column;
    std::memcpy(bitmap->pixels + static_cast<int64_t>(row) * bitmap->bytesPerLine + column, buffer, n);
    return n;
}
// The caller is done with the bitmap; its storage stays until KrnFreeBitmap.
PX_KERNEL_API int32_t KrnReleaseBitmap(BitmapHandle* bitmap) { return bitmap ? RC_SUCCESS : RC_BAD_PARAMETER; }

PX_KERNEL_API int32_t KrnFreeBitmap(BitmapHandle* bitmap) {
    if (!bitmap) return RC_BAD_PARAMETER;
    if (!pxkrn::isBorrowed(bitmap)) {
        if (bitmap->flags & PX_BITMAP_OWNS_STORAGE) pxkrn::release(bitmap->pixels);
        pxkrn::release(bitmap->palette);
    }
    bitmap->pixels = nullptr;
    bitmap->palette = nullptr;
    bitmap->flags &= ~PX_BITMAP_OWNS_STORAGE;
    pxkrn::clearBorrowed(bitmap);
    return RC_SUCCESS;
}

}  // extern "C"
