// Building and reading small bitmaps in tests, pixel by pixel.
#pragma once

#include <px/kernel.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace pxkrntest {

// One pixel as its samples: an index (1, 4, 8 bits), a grey value (16),
// red green blue [alpha] (24, 32, 48).
using Samples = std::vector<uint32_t>;

inline int sampleCount(int32_t bits) { return bits == 32 ? 4 : bits >= 24 ? 3 : 1; }

inline uint8_t* pixelRow(const BitmapHandle& bm, int32_t y) {
    return bm.pixels + static_cast<int64_t>(y) * bm.bytesPerLine;
}

inline Samples getSamples(const BitmapHandle& bm, int32_t x, int32_t y) {
    const uint8_t* row = pixelRow(bm, y);
    switch (bm.bitsPerPixel) {
        case 1: return {static_cast<uint32_t>((row[x / 8] >> (7 - x % 8)) & 1)};
        case 4: return {static_cast<uint32_t>((row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF)};
        case 8: return {row[x]};
        case 16: {
            uint16_t v;
            std::memcpy(&v, row + 2 * x, 2);
            return {v};
        }
        case 24: return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
        case 32: return {row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]};
        default: {
            uint16_t v[3];
            std::memcpy(v, row + 6 * x, 6);
            return {v[0], v[1], v[2]};
        }
    }
}

inline void setSamples(BitmapHandle& bm, int32_t x, int32_t y, const Samples& s) {
    if (s.size() < static_cast<size_t>(sampleCount(bm.bitsPerPixel))) {
        ADD_FAILURE() << "a pixel of " << bm.bitsPerPixel << " bits needs more samples";
        return;
    }
    uint8_t* row = pixelRow(bm, y);
    switch (bm.bitsPerPixel) {
        case 1: {
            uint8_t mask = static_cast<uint8_t>(0x80 >> (x % 8));
            row[x / 8] = static_cast<uint8_t>(s[0] ? row[x / 8] | mask : row[x / 8] & ~mask);
            break;
        }
        case 4: {
            int shift = x % 2 ? 0 : 4;
            row[x / 2] = static_cast<uint8_t>((row[x / 2] & ~(0xF << shift)) | ((s[0] & 0xF) << shift));
            break;
        }
        case 8: row[x] = static_cast<uint8_t>(s[0]); break;
        case 16: {
            uint16_t v = static_cast<uint16_t>(s[0]);
            std::memcpy(row + 2 * x, &v, 2);
            break;
        }
        case 48: {
            uint16_t v[3] = {static_cast<uint16_t>(s[0]), static_cast<uint16_t>(s[1]), static_cast<uint16_t>(s[2])};
            std::memcpy(row + 6 * x, v, 6);
            break;
        }
        default: {
            // Bounded by the vector too: GCC 12 cannot see the check above.
            const size_t count = static_cast<size_t>(sampleCount(bm.bitsPerPixel));
            for (size_t i = 0; i < count && i < s.size(); ++i)
                row[count * static_cast<size_t>(x) + i] = static_cast<uint8_t>(s[i]);
        }
    }
}

// A bitmap with zeroed storage; freed by its owner with KrnFreeBitmap.
inline BitmapHandle makeBitmap(int32_t width, int32_t height, int32_t bits) {
    BitmapHandle bm;
    EXPECT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, width, height, bits), RC_SUCCESS);
    EXPECT_EQ(KrnAllocateBitmap(&bm, 1), RC_SUCCESS);
    return bm;
}

// Frees a test bitmap when the scope ends.
struct BitmapOwner {
    BitmapHandle* bm;
    ~BitmapOwner() { KrnFreeBitmap(bm); }
};

inline PaletteEntry entry(uint8_t r, uint8_t g, uint8_t b) { return PaletteEntry{b, g, r, 0}; }

// The 8-bit colour a pixel shows: palette entry, high byte of 16-bit samples.
inline std::array<uint32_t, 3> shownColor(const BitmapHandle& bm, int32_t x, int32_t y) {
    Samples s = getSamples(bm, x, y);
    switch (bm.bitsPerPixel) {
        case 1:
        case 4:
        case 8: {
            if (!bm.palette) {
                uint32_t levels = bm.bitsPerPixel == 8 ? 256 : 1u << bm.bitsPerPixel;
                uint32_t v = s[0] * 255 / (levels - 1);
                return {v, v, v};
            }
            const PaletteEntry& e = bm.palette[s[0]];
            return {e.red, e.green, e.blue};
        }
        case 16: return {s[0] >> 8, s[0] >> 8, s[0] >> 8};
        case 48: return {s[0] >> 8, s[1] >> 8, s[2] >> 8};
        default: return {s[0], s[1], s[2]};
    }
}

}  // namespace pxkrntest
