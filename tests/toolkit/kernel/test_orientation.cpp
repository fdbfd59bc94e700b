/*
 * Checks KrnChangeOrientation against hand-written layouts, random pixels and refused calls. The
 * small 8-bit images hold one letter per pixel, written by fromLetters and read back by letters,
 * so each pair of orientations compares as a string. The random images cover depths from 1 to 48
 * bits by turning there and back and by comparing two turns with one.
 */
#include "bitmap_support.h"
#include "kernel_fixture.h"

#include <random>
#include <string>

namespace {

using namespace pxkrntest;

// The displayed image, 3 wide and 2 high:   a b c
//                                           d e f
// and how each orientation stores it, row by row.
struct StoredForm {
    int32_t orientation;
    int32_t width, height;
    const char* rows;
};

const StoredForm kForms[] = {
    {1, 3, 2,
     "abc"
     "def"},
    {2, 3, 2,
     "cba"
     "fed"},
    {3, 3, 2,
     "fed"
     "cba"},
    {4, 3, 2,
     "def"
     "abc"},
    {5, 2, 3,
     "ad"
     "be"
     "cf"},
    {6, 2, 3,
     "cf"
     "be"
     "ad"},
    {7, 2, 3,
     "fc"
     "eb"
     "da"},
    {8, 2, 3,
     "da"
     "eb"
     "fc"},
};

BitmapHandle fromLetters(const StoredForm& f) {
    BitmapHandle bm = makeBitmap(f.width, f.height, 8);
    bm.orientation = f.orientation;
    // rows is one string without breaks, so pixel (x, y) is at y * width + x: in form 6, 2 wide, x
    // 0 and y 1 give index 2, the letter b.
    for (int32_t y = 0; y < f.height; ++y)
        for (int32_t x = 0; x < f.width; ++x) setSamples(bm, x, y, {static_cast<uint32_t>(f.rows[y * f.width + x])});
    return bm;
}

std::string letters(const BitmapHandle& bm) {
    std::string s;
    for (int32_t y = 0; y < bm.height; ++y)
        for (int32_t x = 0; x < bm.width; ++x) s += static_cast<char>(getSamples(bm, x, y)[0]);
    return s;
}

TEST_F(KernelTest, EveryOrientationPair) {
    for (const StoredForm& from : kForms)
        for (const StoredForm& to : kForms) {
            BitmapHandle bm = fromLetters(from);
            bm.xResolution = 100;
            ASSERT_EQ(KrnChangeOrientation(&bm, &bm, PX_BITMAP_STRUCT_SIZE, to.orientation), RC_SUCCESS);
            EXPECT_EQ(bm.orientation, to.orientation);
            EXPECT_EQ(bm.width, to.width);
            EXPECT_EQ(bm.height, to.height);
            // Both widths, 2 and 3, take 4 bytes at 8 bits because rows are padded.
            EXPECT_EQ(bm.bytesPerLine, 4);
            EXPECT_EQ(letters(bm), to.rows) << from.orientation << " -> " << to.orientation;
            // Forms 5 to 8 are stored with rows and columns exchanged, so the axes change places
            // when just one of the two is among them: 1 to 6 exchanges, 5 to 8 does not. Only then
            // must the 100 set as xResolution turn up in yResolution.
            bool exchanged = (from.orientation >= 5) != (to.orientation >= 5);
            EXPECT_EQ(bm.yResolution == 100, exchanged) << "resolutions follow the axes";
            KrnFreeBitmap(&bm);
        }
}

// Random pixels of every depth go to each orientation and back unchanged,
// and two steps agree with one.
TEST_F(KernelTest, OrientationRoundTripsAtEveryDepth) {
    std::mt19937 rng(5);
    for (int32_t bits : {1, 4, 8, 16, 24, 32, 48}) {
        BitmapHandle original = makeBitmap(11, 7, bits);
        BitmapOwner oo{&original};
        for (int32_t y = 0; y < 7; ++y)
            for (int64_t i = 0; i < original.bytesPerLine; ++i) pixelRow(original, y)[i] = static_cast<uint8_t>(rng());
        // Padding bits of packed rows are not pixels; clear them.
        for (int32_t y = 0; y < 7; ++y) {
            // Rounds up to whole bytes: 11 pixels take 2 bytes at 1 bit and 6 bytes at 4 bits.
            int64_t used = (11 * bits + 7) / 8;
            std::memset(pixelRow(original, y) + used, 0, static_cast<size_t>(original.bytesPerLine - used));
            // Keeps the high bits that hold pixels: at 1 bit, 11 % 8 leaves 3 used bits, so the
            // shift is 5 and the mask 0xE0; at 4 bits the mask is 0xF0. The outer % 8 turns a
            // shift of 8 into 0 for a full last byte.
            if (bits < 8) pixelRow(original, y)[used - 1] &= static_cast<uint8_t>(0xFF << ((8 - 11 * bits % 8) % 8));
        }
        for (int32_t o = 1; o <= 8; ++o) {
            BitmapHandle turned;
            ASSERT_EQ(KrnChangeOrientation(&turned, &original, PX_BITMAP_STRUCT_SIZE, o), RC_SUCCESS);
            EXPECT_EQ(turned.bytesPerLine, KrnBytesPerLine(turned.width, bits));
            BitmapHandle twice;
            ASSERT_EQ(KrnChangeOrientation(&twice, &turned, PX_BITMAP_STRUCT_SIZE, 9 - o), RC_SUCCESS);
            BitmapHandle direct;
            ASSERT_EQ(KrnChangeOrientation(&direct, &original, PX_BITMAP_STRUCT_SIZE, 9 - o), RC_SUCCESS);
            // The comparison below takes its length from direct, so the heights must agree first.
            ASSERT_EQ(twice.height, direct.height);
            EXPECT_EQ(
                std::memcmp(twice.pixels, direct.pixels, static_cast<size_t>(direct.height * direct.bytesPerLine)), 0)
                << bits << " bits, " << o << " then " << 9 - o;
            // Turns in place, with source and target the same record, back to the layout of
            // original.
            ASSERT_EQ(KrnChangeOrientation(&turned, &turned, PX_BITMAP_STRUCT_SIZE, 1), RC_SUCCESS);
            ASSERT_EQ(turned.width, 11);
            EXPECT_EQ(std::memcmp(turned.pixels, original.pixels, static_cast<size_t>(7 * original.bytesPerLine)), 0)
                << bits << " bits via " << o;
            KrnFreeBitmap(&turned);
            KrnFreeBitmap(&twice);
            KrnFreeBitmap(&direct);
        }
    }
}

TEST_F(KernelTest, OrientationRefusals) {
    BitmapHandle bm = makeBitmap(2, 2, 8);
    BitmapOwner owner{&bm};
    KrnSetGrayPalette(&bm);
    EXPECT_EQ(KrnChangeOrientation(&bm, &bm, PX_BITMAP_STRUCT_SIZE, 0), RC_BAD_PARAMETER);
    EXPECT_EQ(KrnChangeOrientation(&bm, &bm, PX_BITMAP_STRUCT_SIZE, 9), RC_BAD_PARAMETER);
    EXPECT_EQ(KrnChangeOrientation(&bm, &bm, 0, 2), RC_BAD_PARAMETER);
    bm.orientation = 0;  // a zeroed record reads as orientation 1
    EXPECT_EQ(KrnChangeOrientation(&bm, &bm, PX_BITMAP_STRUCT_SIZE, 1), RC_SUCCESS);
    EXPECT_EQ(bm.orientation, 1);
    PaletteEntry* palette = bm.palette;
    // The failure is spent on the next call, which must leave the orientation as it was; the same
    // call then succeeds with no reset between.
    KrnTestFailAt(KRN_TEST_ALLOC, 1, 0);
    EXPECT_EQ(KrnChangeOrientation(&bm, &bm, PX_BITMAP_STRUCT_SIZE, 6), RC_NO_MEMORY);
    EXPECT_EQ(bm.orientation, 1);
    ASSERT_EQ(KrnChangeOrientation(&bm, &bm, PX_BITMAP_STRUCT_SIZE, 6), RC_SUCCESS);
    EXPECT_EQ(bm.palette, palette) << "in place keeps the palette";
    BitmapHandle bare;
    KrnInitBitmap(&bare, PX_BITMAP_STRUCT_SIZE, 2, 2, 8);
    EXPECT_EQ(KrnChangeOrientation(&bare, &bare, PX_BITMAP_STRUCT_SIZE, 2), RC_BAD_PARAMETER);
}

}  // namespace
