// Internal: the kernel's public declarations plus the testing hooks it defines,
// and the helpers its services share.
#pragma once

#include <px/kernel.h>
#include <px/kernel_testing.h>
#include <px/results.h>

#include <cstdint>

namespace pxkrn {

// ---- Test hooks: every service entry counts itself and may be told to fail.
// True when this call must fail.
bool hookFails(KrnTestOp op);
// Largest delivery of one read, or 0 for no limit.
int32_t shortReadLimit();
void noteOpenFile(int delta);
// What a read-only handle opened now sees of its file (KrnTestLimitFileLength,
// KrnTestPatchFile).
struct FileView {
    int64_t length = -1;  // -1: the whole file
    int64_t patchAt = 0;
    int32_t patchCount = 0;
    uint8_t patch[KRN_TEST_MAX_PATCH] = {};
};
FileView currentFileView();

// ---- Limits.
uint64_t maxAllocation();
uint64_t maxBitmapBytes();

// ---- Accounted memory. Every block the kernel hands out (KrnAlloc, bitmap
// storage, palettes) comes from here, so the live counters cover them all.
// NULL above limit, on a failing hook or out of memory.
void* allocate(uint64_t size, uint64_t limit);
// Cleared block.
void* allocateZeroed(uint64_t size, uint64_t limit);
// Accounted like the others, but outside the allocation hook: for records
// whose refusal a service injects through a hook of its own (threads).
void* allocateRecord(uint64_t size);
void release(void* block);
// Bytes of a live block from allocate(), 0 for NULL or a block not ours.
uint64_t blockSize(const void* block);

// ---- Bitmap helpers shared by the bitmap, conversion, orientation and list
// services.
struct Rgb16 {
    uint16_t r, g, b;
};

bool isSupportedDepth(int32_t bitsPerPixel);
bool isPaletteDepth(int32_t bitsPerPixel);  // 1, 4, 8
// The record is usable: supported depth, sizes not negative, bytesPerLine
// large enough for a row.
bool hasValidShape(const BitmapHandle* bitmap);
// Valid shape with pixel storage that covers height * bytesPerLine bytes.
bool hasStorage(const BitmapHandle* bitmap);
// height * bytesPerLine, false when the record's values are unusable.
bool storageBytes(const BitmapHandle* shape, uint64_t* bytes);
// Zeroed pixel storage for the record's shape under the bitmap limit.
int32_t allocatePixels(const BitmapHandle* shape, uint8_t** pixels);
// A fresh 256-entry palette block (zeroed), NULL on failure.
PaletteEntry* allocatePalette();
// The depth's own grey ramp in the first 2^bits entries (all 256 for 8 and
// deeper); returns how many entries it set.
int32_t fillGrayRamp(PaletteEntry* palette, int32_t bitsPerPixel);
// The record shares storage owned elsewhere (a bitmap list item).
bool isBorrowed(const BitmapHandle* bitmap);
void clearBorrowed(BitmapHandle* bitmap);
void markBorrowed(BitmapHandle* bitmap);
// Gives the record new pixels (and palette, NULL to keep the current one),
// releasing what it owned before unless it was borrowed.
void replaceStorage(BitmapHandle* bitmap, uint8_t* pixels, PaletteEntry* palette);
// destination := copy of source with storage and palette of its own; what
// destination held is overwritten, not released.
int32_t copyBitmap(BitmapHandle* destination, const BitmapHandle* source);
// Colour of an index of a 1/4/8-bit bitmap (palette, or the depth's grey
// ramp when it has none).
PaletteEntry paletteColor(const BitmapHandle* bitmap, uint32_t index);
// Luminance (0.299, 0.587, 0.114 in 16.16 fixed point; exact for greys).
uint16_t luminance16(Rgb16 c);
uint8_t luminance8(uint8_t r, uint8_t g, uint8_t b);
// 1 when the bitmap reads as grey (see KrnIsGrayscaleBitmap).
bool isGray(const BitmapHandle* bitmap);

// Packed 1- and 4-bit pixels, most significant bits first.
inline uint32_t getPacked(const uint8_t* row, int64_t x, int32_t bits) {
    int64_t bit = x * bits;
    int shift = 8 - bits - static_cast<int>(bit % 8);
    return (row[bit / 8] >> shift) & ((1u << bits) - 1);
}

inline void setPacked(uint8_t* row, int64_t x, int32_t bits, uint32_t value) {
    int64_t bit = x * bits;
    int shift = 8 - bits - static_cast<int>(bit % 8);
    uint32_t mask = ((1u << bits) - 1) << shift;
    row[bit / 8] = static_cast<uint8_t>((row[bit / 8] & ~mask) | ((value << shift) & mask));
}

inline uint8_t* rowOf(const BitmapHandle* bitmap, int32_t y) {
    return bitmap->pixels + static_cast<int64_t>(y) * bitmap->bytesPerLine;
}

}  // namespace pxkrn
