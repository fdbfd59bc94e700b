/*
 * Checks KrnConvertBitmap between the depths 1 to 48, by a table of single pixel values, by
 * patterns and by round trips. makeSource builds a small bitmap of a given Source kind, the kernel
 * converts it, and expectPixels or shownColor reads the result. Most conversions run in place,
 * with the same record as source and destination, so the tests also cover the replacement of its
 * storage and the release of the old block, which the fixture's count would reveal. The last test
 * injects allocation failures and checks that the record is then unchanged.
 */
#include "bitmap_support.h"
#include "kernel_fixture.h"

namespace {

using namespace pxkrntest;

// Kinds are split by palette as well as depth, because that changes the result: an index 1 from
// WhiteBlack1 stays 1 at 4 bits, while Grey1, which has no palette, is a level and becomes 15.
enum class Source { Grey8, Palette8, Palette4, WhiteBlack1, Grey1, Direct16, Direct24, Direct32, Direct48 };

int32_t depthOf(Source s) {
    switch (s) {
        case Source::Grey8:
        case Source::Palette8: return 8;
        case Source::Palette4: return 4;
        case Source::WhiteBlack1:
        case Source::Grey1: return 1;
        case Source::Direct16: return 16;
        case Source::Direct24: return 24;
        case Source::Direct32: return 32;
        default: return 48;
    }
}

// A 3 by 2 bitmap of the kind, every pixel holding `pixel`.
BitmapHandle makeSource(Source kind, const Samples& pixel) {
    // Grey1 and the Direct kinds match none of the branches below and so keep no palette. `pixel`
    // must hold as many samples as the depth needs, or setSamples reports a failure.
    BitmapHandle bm = makeBitmap(3, 2, depthOf(kind));
    if (kind == Source::Grey8) KrnSetGrayPalette(&bm);
    if (kind == Source::Palette8) {
        PaletteEntry entries[6] = {};
        // Only the last entry is coloured, so a conversion that looks up the wrong index gives
        // black instead of 10, 20, 30.
        entries[5] = entry(10, 20, 30);
        KrnSetBitmapPalette(&bm, entries, 6);
    }
    if (kind == Source::Palette4) {
        PaletteEntry entries[4] = {entry(1, 1, 1), entry(0, 0, 0), entry(0, 0, 0), entry(255, 0, 0)};
        KrnSetBitmapPalette(&bm, entries, 4);
    }
    if (kind == Source::WhiteBlack1) {
        // The reverse of the grey ramp: index 0 shows white, so a conversion that treats indexes
        // as levels gives the opposite colour.
        PaletteEntry entries[2] = {entry(255, 255, 255), entry(0, 0, 0)};
        KrnSetBitmapPalette(&bm, entries, 2);
    }
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x) setSamples(bm, x, y, pixel);
    return bm;
}

struct ConversionCase {
    Source source;
    Samples in;
    int32_t bits;
    Samples out;
};

// Exact where nothing is lost; luminance 0.299/0.587/0.114 towards grey.
const ConversionCase kConversions[] = {
    {Source::Grey8, {200}, 24, {200, 200, 200}},
    {Source::Grey8, {200}, 32, {200, 200, 200, 255}},
    {Source::Grey8, {200}, 48, {51400, 51400, 51400}},
    {Source::Grey8, {200}, 16, {51400}},
    {Source::Grey8, {200}, 4, {12}},
    {Source::Grey8, {200}, 1, {1}},
    {Source::Grey8, {128}, 1, {1}},
    {Source::Grey8, {127}, 1, {0}},
    {Source::Palette8, {5}, 24, {10, 20, 30}},
    {Source::Palette8, {5}, 48, {2570, 5140, 7710}},
    {Source::Palette8, {5}, 16, {4665}},
    {Source::Palette8, {5}, 4, {1}},
    {Source::Palette8, {5}, 1, {0}},
    {Source::Palette4, {3}, 8, {3}},  // indices and entries kept
    {Source::Palette4, {3}, 24, {255, 0, 0}},
    {Source::Palette4, {3}, 1, {0}},
    {Source::WhiteBlack1, {0}, 8, {0}},
    {Source::WhiteBlack1, {1}, 4, {1}},
    {Source::WhiteBlack1, {0}, 24, {255, 255, 255}},
    {Source::Grey1, {1}, 8, {255}},
    {Source::Grey1, {1}, 4, {15}},
    {Source::Grey1, {1}, 16, {65535}},
    {Source::Grey1, {1}, 24, {255, 255, 255}},
    {Source::Direct16, {0x1234}, 8, {0x12}},
    {Source::Direct16, {0x1234}, 4, {1}},
    {Source::Direct16, {0x1234}, 1, {0}},
    {Source::Direct16, {0x1234}, 24, {0x12, 0x12, 0x12}},
    {Source::Direct16, {0x1234}, 32, {0x12, 0x12, 0x12, 255}},
    {Source::Direct16, {0x1234}, 48, {0x1234, 0x1234, 0x1234}},
    {Source::Direct24, {10, 20, 30}, 32, {10, 20, 30, 255}},
    {Source::Direct24, {10, 20, 30}, 48, {2570, 5140, 7710}},
    {Source::Direct24, {10, 20, 30}, 16, {4665}},
    {Source::Direct24, {10, 20, 30}, 8, {18}},
    {Source::Direct24, {255, 0, 0}, 8, {76}},
    {Source::Direct24, {0, 0, 255}, 8, {29}},
    {Source::Direct32, {1, 2, 3, 77}, 24, {1, 2, 3}},
    {Source::Direct32, {1, 2, 3, 77}, 48, {257, 514, 771}},
    {Source::Direct48, {0x1234, 0x5678, 0x9abc}, 24, {0x12, 0x56, 0x9a}},
    {Source::Direct48, {0x1234, 0x5678, 0x9abc}, 32, {0x12, 0x56, 0x9a, 255}},
    {Source::Direct48, {0x1234, 0x5678, 0x9abc}, 16, {18903}},
    {Source::Direct48, {0x1234, 0x5678, 0x9abc}, 8, {73}},
};

// The ASSERT leaves only this helper at the first wrong pixel; the calling test goes on, so its
// frees still run.
void expectPixels(const BitmapHandle& bm, const Samples& expected, const char* how) {
    for (int32_t y = 0; y < bm.height; ++y)
        for (int32_t x = 0; x < bm.width; ++x)
            ASSERT_EQ(getSamples(bm, x, y), expected) << how << " at " << x << "," << y;
}

// Converts each case twice, first into a second record and then in place. The order matters,
// because the second conversion replaces the source that the first one must leave untouched.
TEST_F(KernelTest, ConversionTable) {
    for (const ConversionCase& c : kConversions) {
        SCOPED_TRACE(testing::Message() << "from " << depthOf(c.source) << " kind " << static_cast<int>(c.source)
                                        << " to " << c.bits);
        BitmapHandle source = makeSource(c.source, c.in);
        BitmapHandle copy;
        ASSERT_EQ(KrnConvertBitmap(&copy, &source, PX_BITMAP_STRUCT_SIZE, c.bits, 6, 0, 0, 0, 0, 0), RC_SUCCESS);
        expectPixels(copy, c.out, "into another record");
        EXPECT_EQ(getSamples(source, 0, 0), c.in) << "source untouched";
        uint8_t* before = source.pixels;
        ASSERT_EQ(KrnConvertBitmap(&source, &source, source.structSize, c.bits, 6, 0, 0, 0, 0, 0), RC_SUCCESS);
        // The new pixels must be a different block. This holds because each case in the table
        // changes the depth; at equal depth the storage is kept.
        EXPECT_NE(source.pixels, before);
        EXPECT_EQ(source.bitsPerPixel, c.bits);
        EXPECT_EQ(source.bytesPerLine, KrnBytesPerLine(3, c.bits));
        expectPixels(source, c.out, "in place");
        // Compares the colours after palette lookup, since equal indexes with different palettes
        // would pass the checks above.
        EXPECT_EQ(shownColor(copy, 0, 0), shownColor(source, 0, 0));
        KrnFreeBitmap(&copy);
        KrnFreeBitmap(&source);
    }
}

// Indexed results carry a palette and direct ones none. Going up from Palette4 to 8 bits keeps its
// four colours, but going down from Palette8 to 4 bits replaces them with the 16-level grey ramp.
TEST_F(KernelTest, ConvertedPalettesAndRecordFields) {
    struct Case {
        Source source;
        int32_t bits;
        int32_t colors;
        bool grey;
        bool hasPalette;
    } cases[] = {
        {Source::Direct24, 8, 256, true, true}, {Source::Direct24, 4, 16, true, true},
        {Source::Direct24, 1, 2, true, true},   {Source::Palette4, 8, 4, false, true},
        {Source::Grey8, 24, 0, false, false},   {Source::Grey8, 16, 0, true, false},
        {Source::Palette8, 4, 16, true, true},  {Source::Grey1, 8, 256, true, true},
    };
    for (const Case& c : cases) {
        // Parentheses make this a list of sampleCount ones, the right length for the kind; index 1
        // exists in each palette used here.
        BitmapHandle bm = makeSource(c.source, Samples(static_cast<size_t>(sampleCount(depthOf(c.source))), 1));
        ASSERT_EQ(KrnConvertBitmap(&bm, &bm, PX_BITMAP_STRUCT_SIZE, c.bits, 6, 0, 0, 0, 0, 0), RC_SUCCESS);
        EXPECT_EQ(bm.colors, c.colors) << c.bits;
        EXPECT_EQ(KrnIsGrayscaleBitmap(&bm), c.grey ? 1 : 0) << c.bits;
        EXPECT_EQ(bm.palette != nullptr, c.hasPalette) << c.bits;
        if (c.bits == 1) {
            EXPECT_EQ(bm.palette[0].red, 0);
            EXPECT_EQ(bm.palette[1].red, 255);
        }
        if (c.bits == 16) {
            EXPECT_EQ(bm.highBit, 15);
        }
        KrnFreeBitmap(&bm);
    }
}

// For the indexed depths the highest index is white only while there is no palette, which is how
// makeBitmap leaves a record.
Samples whiteOf(int32_t bits) {
    switch (bits) {
        case 1: return {1};
        case 4: return {15};
        case 8: return {255};
        case 16: return {65535};
        case 24: return {255, 255, 255};
        case 32: return {255, 255, 255, 255};
        default: return {65535, 65535, 65535};
    }
}

Samples blackOf(int32_t bits) {
    // Alpha has to be 255 here: 32 to 32 bits leaves the pixels as they are, and the test below
    // expects full alpha in each 32-bit result.
    if (bits == 32) return {0, 0, 0, 255};
    return Samples(static_cast<size_t>(sampleCount(bits)), 0);
}

// Black and white survive every conversion, packed depths and odd widths
// included.
TEST_F(KernelTest, EveryDepthPairKeepsBlackAndWhite) {
    const int32_t depths[] = {1, 4, 8, 16, 24, 32, 48};
    for (int32_t from : depths)
        for (int32_t to : depths) {
            // 13 pixels end inside a byte at both packed depths: 5 bits into the second byte at 1
            // bit, half way through the seventh at 4 bits.
            BitmapHandle bm = makeBitmap(13, 3, from);
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < 13; ++x) setSamples(bm, x, y, (x + y) % 2 ? blackOf(from) : whiteOf(from));
            ASSERT_EQ(KrnConvertBitmap(&bm, &bm, PX_BITMAP_STRUCT_SIZE, to, 6, 0, 0, 0, 0, 0), RC_SUCCESS);
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < 13; ++x) {
                    uint32_t v = (x + y) % 2 ? 0 : 255;
                    // Compared as shown colours, because white is stored differently at each
                    // depth: 1, 15, 255 or 65535.
                    ASSERT_EQ(shownColor(bm, x, y), (std::array<uint32_t, 3>{v, v, v}))
                        << from << " -> " << to << " at " << x << "," << y;
                    if (to == 32) {
                        ASSERT_EQ(getSamples(bm, x, y)[3], 255u);
                    }
                }
            KrnFreeBitmap(&bm);
        }
}

TEST_F(KernelTest, LosslessRoundTrips) {
    // Every 8-bit grey through colour and 16 bits, every 4-bit level through 8.
    struct Trip {
        // The width covers each level of the depth, 256 for 8 bits and 16 for 4 bits; at 1 bit the
        // 16 pixels alternate over two bytes.
        int32_t bits, via, width;
    } trips[] = {{8, 24, 256}, {8, 32, 256}, {8, 48, 256}, {8, 16, 256}, {4, 8, 16}, {4, 24, 16}, {1, 8, 16}};
    for (const Trip& t : trips) {
        BitmapHandle bm = makeBitmap(t.width, 1, t.bits);
        // The 4-bit and 1-bit bitmaps stay without a palette and so count as grey ramps. Level 15
        // becomes 255 at 8 bits and must return as 15.
        if (t.bits == 8) KrnSetGrayPalette(&bm);
        for (int32_t x = 0; x < t.width; ++x) setSamples(bm, x, 0, {static_cast<uint32_t>(x % (1 << t.bits))});
        ASSERT_EQ(KrnConvertBitmap(&bm, &bm, PX_BITMAP_STRUCT_SIZE, t.via, 6, 0, 0, 0, 0, 0), RC_SUCCESS);
        ASSERT_EQ(KrnConvertBitmap(&bm, &bm, PX_BITMAP_STRUCT_SIZE, t.bits, 6, 0, 0, 0, 0, 0), RC_SUCCESS);
        for (int32_t x = 0; x < t.width; ++x)
            ASSERT_EQ(getSamples(bm, x, 0), Samples{static_cast<uint32_t>(x % (1 << t.bits))})
                << t.bits << " via " << t.via;
        EXPECT_EQ(KrnIsGrayscaleBitmap(&bm), 1);
        KrnFreeBitmap(&bm);
    }
    // Colour through 48 and 32 bits.
    BitmapHandle colour = makeBitmap(64, 1, 24);
    // The three channels follow different sequences, so swapped or repeated channels cannot go
    // unnoticed.
    for (int32_t x = 0; x < 64; ++x)
        setSamples(colour, x, 0,
                   {static_cast<uint32_t>(x * 4), static_cast<uint32_t>(255 - x), static_cast<uint32_t>(x * 37 % 256)});
    BitmapHandle original;
    // A deep copy is needed for comparison, since the conversions below replace the storage of
    // `colour`.
    ASSERT_EQ(KrnCopyBitmap(&original, &colour, PX_BITMAP_STRUCT_SIZE), RC_SUCCESS);
    for (int32_t via : {48, 32}) {
        ASSERT_EQ(KrnConvertBitmap(&colour, &colour, PX_BITMAP_STRUCT_SIZE, via, 6, 0, 0, 0, 0, 0), RC_SUCCESS);
        ASSERT_EQ(KrnConvertBitmap(&colour, &colour, PX_BITMAP_STRUCT_SIZE, 24, 6, 0, 0, 0, 0, 0), RC_SUCCESS);
        // 64 * 3 = 192 bytes is the whole row, already a multiple of four, so no padding takes
        // part. The trip through 32 bits starts from the result of the one through 48.
        EXPECT_EQ(std::memcmp(colour.pixels, original.pixels, 64 * 3), 0) << "via " << via;
    }
    KrnFreeBitmap(&original);
    KrnFreeBitmap(&colour);
}

TEST_F(KernelTest, FailedConversionLeavesTheSourceIntact) {
    BitmapHandle bm = makeSource(Source::Direct24, {10, 20, 30});
    BitmapOwner owner{&bm};
    // A plain struct copy that shares the pixels. It only serves for comparison and must not be
    // freed, as the owner frees them through bm.
    BitmapHandle before = bm;
    for (int64_t failing : {1, 2}) {  // the pixels, then the palette
        // Going from 24 to 8 bits needs two blocks. When the second fails, the first must be given
        // back, or the fixture's count will not match at the end.
        KrnTestFailAt(KRN_TEST_ALLOC, failing, 0);
        EXPECT_EQ(KrnConvertBitmap(&bm, &bm, PX_BITMAP_STRUCT_SIZE, 8, 6, 0, 0, 0, 0, 0), RC_NO_MEMORY);
        EXPECT_EQ(std::memcmp(&bm, &before, sizeof bm), 0);
        expectPixels(bm, {10, 20, 30}, "after the failure");
    }
    // Disarms the injected failure, so that the results below come from the arguments alone.
    KrnTestReset();
    EXPECT_EQ(KrnConvertBitmap(&bm, &bm, PX_BITMAP_STRUCT_SIZE, 12, 6, 0, 0, 0, 0, 0), RC_BAD_BITS_PER_PIXEL);
    EXPECT_EQ(KrnConvertBitmap(&bm, &bm, 10, 8, 6, 0, 0, 0, 0, 0), RC_BAD_PARAMETER);
    EXPECT_EQ(KrnConvertBitmap(&bm, &bm, PX_BITMAP_STRUCT_SIZE, 24, 6, 0, 0, 0, 0, 0), RC_SUCCESS) << "same depth";
    // At equal depth the call succeeds without new storage, so the pointer is still the one saved
    // before the failures.
    EXPECT_EQ(bm.pixels, before.pixels);
    BitmapHandle bare;
    KrnInitBitmap(&bare, PX_BITMAP_STRUCT_SIZE, 3, 3, 8);
    EXPECT_EQ(KrnConvertBitmap(&bare, &bare, PX_BITMAP_STRUCT_SIZE, 24, 6, 0, 0, 0, 0, 0), RC_BAD_PARAMETER);
}

}  // namespace
