// Orientation changes. A record's orientation (the TIFF values 1..8) says how
// its stored rows read: 1 row 0 at the top, column 0 at the left; 2 mirrored
// left to right; 3 turned half round; 4 mirrored top to bottom; 5..8 store
// the displayed image transposed (row 0 is the left (5, 8) or right (6, 7)
// edge, column 0 the top (5, 6) or bottom (7, 8)). A change rebuilds the
// storage so that, read with the new value, the displayed image is the same.
#include "kernel_api.h"

#include <cstring>

namespace {

struct Point {
    int64_t x, y;
};

bool isTransposed(int32_t orientation) { return orientation >= 5; }

// Displayed position of stored pixel p of a bitmap stored w by h.
Point displayed(int32_t orientation, Point p, int64_t w, int64_t h) {
    switch (orientation) {
        case 2: return {w - 1 - p.x, p.y};
        case 3: return {w - 1 - p.x, h - 1 - p.y};
        case 4: return {p.x, h - 1 - p.y};
        case 5: return {p.y, p.x};
        case 6: return {h - 1 - p.y, p.x};
        case 7: return {h - 1 - p.y, w - 1 - p.x};
        case 8: return {p.y, w - 1 - p.x};
        default: return p;
    }
}

// Stored position of displayed pixel d of an image displayed dw by dh.
Point stored(int32_t orientation, Point d, int64_t dw, int64_t dh) {
    switch (orientation) {
        case 2: return {dw - 1 - d.x, d.y};
        case 3: return {dw - 1 - d.x, dh - 1 - d.y};
        case 4: return {d.x, dh - 1 - d.y};
        case 5: return {d.y, d.x};
        case 6: return {d.y, dw - 1 - d.x};
        case 7: return {dh - 1 - d.y, dw - 1 - d.x};
        case 8: return {dh - 1 - d.y, d.x};
        default: return d;
    }
}

void copyPixel(const uint8_t* from, int64_t fx, uint8_t* to, int64_t tx, int32_t bits) {
    if (bits < 8) {
        pxkrn::setPacked(to, tx, bits, pxkrn::getPacked(from, fx, bits));
        return;
    }
    int32_t size = bits / 8;
    std::memcpy(to + tx * size, from + fx * size, static_cast<size_t>(size));
}

void reorder(const BitmapHandle* source, const BitmapHandle* shape, uint8_t* pixels) {
    int32_t from = source->orientation;
    int64_t w = source->width, h = source->height;
    int64_t dw = isTransposed(from) ? h : w, dh = isTransposed(from) ? w : h;
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* in = pxkrn::rowOf(source, static_cast<int32_t>(y));
        for (int64_t x = 0; x < w; ++x) {
            Point to = stored(shape->orientation, displayed(from, {x, y}, w, h), dw, dh);
            copyPixel(in, x, pixels + to.y * shape->bytesPerLine, to.x, source->bitsPerPixel);
        }
    }
}

bool validOrientation(int32_t orientation) { return orientation >= 1 && orientation <= 8; }

// The record as it will read in the new orientation, without storage.
bool orientedShape(const BitmapHandle* source, int32_t orientation, BitmapHandle* shape) {
    *shape = *source;
    shape->orientation = orientation;
    if (isTransposed(orientation) != isTransposed(source->orientation)) {
        shape->width = source->height;
        shape->height = source->width;
        shape->xResolution = source->yResolution;
        shape->yResolution = source->xResolution;
    }
    shape->bytesPerLine = KrnBytesPerLine(shape->width, shape->bitsPerPixel);
    return shape->bytesPerLine > 0 || shape->width == 0;
}

// A copy of the palette when the result cannot share the source's: another
// destination, or a source whose palette belongs to a bitmap list.
bool paletteForResult(const BitmapHandle* destination, const BitmapHandle* source, PaletteEntry** palette) {
    *palette = nullptr;
    if (!source->palette || (destination == source && !pxkrn::isBorrowed(source))) return true;
    *palette = pxkrn::allocatePalette();
    if (!*palette) return false;
    std::memcpy(*palette, source->palette, 256 * sizeof(PaletteEntry));
    return true;
}

void install(BitmapHandle* destination, BitmapHandle* source, const BitmapHandle& shape, uint8_t* pixels,
             PaletteEntry* palette) {
    if (destination != source) {
        std::memmove(destination, source, sizeof(BitmapHandle));
        destination->flags &= ~PX_BITMAP_OWNS_STORAGE;
        destination->palette = nullptr;
        pxkrn::clearBorrowed(destination);
    }
    pxkrn::replaceStorage(destination, pixels, palette);
    destination->width = shape.width;
    destination->height = shape.height;
    destination->bytesPerLine = shape.bytesPerLine;
    destination->orientation = shape.orientation;
    destination->xResolution = shape.xResolution;
    destination->yResolution = shape.yResolution;
}

}  // namespace

extern "C" {

PX_KERNEL_API int32_t KrnChangeOrientation(BitmapHandle* destination, BitmapHandle* source, int32_t structSize,
                                           int32_t orientation) {
    if (pxkrn::hookFails(KRN_TEST_BITMAP)) return RC_NO_MEMORY;
    if (!destination || structSize < PX_BITMAP_STRUCT_SIZE || !pxkrn::hasStorage(source)) return RC_BAD_PARAMETER;
    // A zeroed record (orientation 0) reads as orientation 1.
    if (!validOrientation(orientation)) return RC_BAD_PARAMETER;
    if (source->orientation != 0 && !validOrientation(source->orientation)) return RC_BAD_PARAMETER;
    if (orientation == source->orientation)
        return destination == source ? RC_SUCCESS : pxkrn::copyBitmap(destination, source);
    BitmapHandle shape;
    if (!orientedShape(source, orientation, &shape)) return RC_BAD_PARAMETER;
    uint8_t* pixels = nullptr;
    int32_t rc = pxkrn::allocatePixels(&shape, &pixels);
    if (rc != RC_SUCCESS) return rc;
    PaletteEntry* palette = nullptr;
    if (!paletteForResult(destination, source, &palette)) {
        pxkrn::release(pixels);
        return RC_NO_MEMORY;
    }
    reorder(source, &shape, pixels);
    install(destination, source, shape, pixels, palette);
    return RC_SUCCESS;
}

}  // extern "C"
