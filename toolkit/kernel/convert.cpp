// Depth conversion between 1, 4, 8, 16, 24, 32 and 48 bits per pixel.
//
// Every pixel goes through 16-bit red, green and blue (8-bit values v as
// v * 257, so the high byte gives them back). Towards colour depths the
// samples are kept (24/32 take the high bytes, 32 gains alpha 255, 32 to 24
// drops alpha). Towards 16 and the grey depths the value is the luminance
// 0.299 R + 0.587 G + 0.114 B, which is exact for greys: 8-bit grey at 8 bits
// (high byte), 4 bits (nearest of the 16 levels v * 17) and 1 bit (black
// below 128, white from 128; entry 0 black, entry 1 white), each with its
// grey-ramp palette. A palette that is not grey keeps its indices and its
// entries when the depth grows (1 to 4, 1 or 4 to 8), since nothing is lost;
// when it shrinks the pixels become grey as above.
#include "kernel_api.h"

#include <cstring>

namespace {

using pxkrn::Rgb16;

Rgb16 from8(uint8_t r, uint8_t g, uint8_t b) {
    return {static_cast<uint16_t>(r * 257), static_cast<uint16_t>(g * 257), static_cast<uint16_t>(b * 257)};
}

uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

Rgb16 readPixel(const BitmapHandle* bitmap, const uint8_t* row, int64_t x) {
    switch (bitmap->bitsPerPixel) {
        case 1:
        case 4:
        case 8: {
            uint32_t index = bitmap->bitsPerPixel == 8 ? row[x] : pxkrn::getPacked(row, x, bitmap->bitsPerPixel);
            PaletteEntry e = pxkrn::paletteColor(bitmap, index);
            return from8(e.red, e.green, e.blue);
        }
        case 16: {
            uint16_t v = load16(row + 2 * x);
            return {v, v, v};
        }
        case 24: return from8(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        case 32: return from8(row[4 * x], row[4 * x + 1], row[4 * x + 2]);
        default: return {load16(row + 6 * x), load16(row + 6 * x + 2), load16(row + 6 * x + 4)};
    }
}

uint8_t high(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

void writePixel(uint8_t* row, int64_t x, int32_t bits, Rgb16 c) {
    uint8_t grey = high(pxkrn::luminance16(c));
    switch (bits) {
        case 1: pxkrn::setPacked(row, x, 1, grey >= 128 ? 1 : 0); break;
        case 4: pxkrn::setPacked(row, x, 4, (grey * 15u + 127u) / 255u); break;
        case 8: row[x] = grey; break;
        case 16: store16(row + 2 * x, pxkrn::luminance16(c)); break;
        case 24:
            row[3 * x] = high(c.r);
            row[3 * x + 1] = high(c.g);
            row[3 * x + 2] = high(c.b);
            break;
        case 32:
            row[4 * x] = high(c.r);
            row[4 * x + 1] = high(c.g);
            row[4 * x + 2] = high(c.b);
            row[4 * x + 3] = 255;
            break;
        default:
            store16(row + 6 * x, c.r);
            store16(row + 6 * x + 2, c.g);
            store16(row + 6 * x + 4, c.b);
            break;
    }
}

uint32_t readIndex(const uint8_t* row, int64_t x, int32_t bits) {
    return bits == 8 ? row[x] : pxkrn::getPacked(row, x, bits);
}

void writeIndex(uint8_t* row, int64_t x, int32_t bits, uint32_t index) {
    if (bits == 8) row[x] = static_cast<uint8_t>(index);
    else pxkrn::setPacked(row, x, bits, index);
}

bool keepsIndices(const BitmapHandle* source, int32_t bits) {
    return pxkrn::isPaletteDepth(source->bitsPerPixel) && pxkrn::isPaletteDepth(bits) && bits > source->bitsPerPixel &&
           !pxkrn::isGray(source);
}

void convertPixels(const BitmapHandle* source, const BitmapHandle* shape, uint8_t* pixels, bool indices) {
    for (int32_t y = 0; y < source->height; ++y) {
        const uint8_t* in = pxkrn::rowOf(source, y);
        uint8_t* out = pixels + static_cast<int64_t>(y) * shape->bytesPerLine;
        for (int64_t x = 0; x < source->width; ++x) {
            if (indices) writeIndex(out, x, shape->bitsPerPixel, readIndex(in, x, source->bitsPerPixel));
            else writePixel(out, x, shape->bitsPerPixel, readPixel(source, in, x));
        }
    }
}

// The palette of the converted bitmap (NULL for 16 bits and colour) and its
// entry count.
bool makePalette(const BitmapHandle* source, int32_t bits, bool indices, PaletteEntry** palette, int32_t* colors) {
    *palette = nullptr;
    *colors = 0;
    if (!pxkrn::isPaletteDepth(bits)) return true;
    *palette = pxkrn::allocatePalette();
    if (!*palette) return false;
    if (indices) {
        std::memcpy(*palette, source->palette, 256 * sizeof(PaletteEntry));
        *colors = source->colors;
    } else {
        *colors = pxkrn::fillGrayRamp(*palette, bits);
    }
    return true;
}

void describeDepth(BitmapHandle* bitmap, const BitmapHandle* shape, int32_t colors) {
    bitmap->bitsPerPixel = shape->bitsPerPixel;
    bitmap->bytesPerLine = shape->bytesPerLine;
    bitmap->colors = colors;
    if (shape->bitsPerPixel != 16) return;
    bitmap->lowBit = 0;
    bitmap->highBit = 15;
    bitmap->minValue = 0;
    bitmap->maxValue = 65535;
}

void installResult(BitmapHandle* destination, BitmapHandle* source, const BitmapHandle* shape, uint8_t* pixels,
                   PaletteEntry* palette, int32_t colors) {
    if (destination == source) {
        bool borrowed = pxkrn::isBorrowed(source);
        PaletteEntry* old = source->palette;
        pxkrn::replaceStorage(source, pixels, palette);
        if (!palette) {
            if (!borrowed) pxkrn::release(old);
            source->palette = nullptr;
        }
    } else {
        std::memmove(destination, source, sizeof(BitmapHandle));
        destination->structSize = PX_BITMAP_STRUCT_SIZE;
        destination->pixels = pixels;
        destination->palette = palette;
        destination->flags |= PX_BITMAP_OWNS_STORAGE;
        pxkrn::clearBorrowed(destination);
    }
    describeDepth(destination, shape, colors);
}

}  // namespace

extern "C" {

// method and the reserved arguments do not change the result.
PX_KERNEL_API int32_t KrnConvertBitmap(BitmapHandle* destination, BitmapHandle* source, int32_t structSize,
                                       int32_t bitsPerPixel, int32_t method, int32_t reserved1, int32_t reserved2,
                                       int32_t reserved3, int32_t reserved4, int32_t reserved5) {
    (void)method, (void)reserved1, (void)reserved2, (void)reserved3, (void)reserved4, (void)reserved5;
    if (pxkrn::hookFails(KRN_TEST_BITMAP)) return RC_NO_MEMORY;
    if (!destination || structSize < PX_BITMAP_STRUCT_SIZE || !pxkrn::hasStorage(source)) return RC_BAD_PARAMETER;
    if (!pxkrn::isSupportedDepth(bitsPerPixel)) return RC_BAD_BITS_PER_PIXEL;
    if (bitsPerPixel == source->bitsPerPixel)
        return destination == source ? RC_SUCCESS : pxkrn::copyBitmap(destination, source);
    BitmapHandle shape = *source;
    shape.bitsPerPixel = bitsPerPixel;
    shape.bytesPerLine = KrnBytesPerLine(source->width, bitsPerPixel);
    if (shape.bytesPerLine == 0 && source->width > 0) return RC_BAD_PARAMETER;
    uint8_t* pixels = nullptr;
    int32_t rc = pxkrn::allocatePixels(&shape, &pixels);
    if (rc != RC_SUCCESS) return rc;
    bool indices = keepsIndices(source, bitsPerPixel);
    PaletteEntry* palette = nullptr;
    int32_t colors = 0;
    if (!makePalette(source, bitsPerPixel, indices, &palette, &colors)) {
        pxkrn::release(pixels);
        return RC_NO_MEMORY;
    }
    convertPixels(source, &shape, pixels, indices);
    installResult(destination, source, &shape, pixels, palette, colors);
    return RC_SUCCESS;
}

}  // extern "C"
