/*
 * Exercises a bitmap record through its life: row size, initialisation, allocation, palettes,
 * filling, copying, raw row access and lists. The tests mostly build records with makeBitmap, or
 * with KrnInitBitmap alone where one without storage is wanted, and read the pixels back through
 * getSamples or pixelRow. KernelTest compares the count of live kernel blocks before and after
 * each test, so a bitmap left unfreed fails the test even when its other expectations hold. That
 * makes the order of frees, and who owns a record's storage, part of what is tested.
 */
#include "bitmap_support.h"
#include "kernel_fixture.h"

namespace {

using namespace pxkrntest;

// A row is its bits rounded up to whole 32-bit words: 33 pixels of 1 bit need two words, 8 bytes,
// and 5 of 24 bits are 120 bits, so 16 bytes. Zero stands for an empty or negative width, an
// unsupported depth such as 12, and a row size that does not fit in int32_t. The limit is tested
// from both sides: 536870911 * 4 = 2147483644 fits, while one pixel more gives 2^31.
TEST_F(KernelTest, BytesPerLineRoundsRowsToFourBytes) {
    struct Case {
        int32_t width, bits, expected;
    } cases[] = {
        {1, 1, 4},
        {32, 1, 4},
        {33, 1, 8},
        {5, 4, 4},
        {9, 4, 8},
        {3, 8, 4},
        {5, 8, 8},
        {3, 16, 8},
        {3, 24, 12},
        {5, 24, 16},
        {1, 32, 4},
        {1, 48, 8},
        {0, 8, 0},
        {-1, 8, 0},
        {7, 12, 0},
        {INT32_MAX, 48, 0},
        {INT32_MAX / 2, 24, 0},
        {536870911, 32, 2147483644},
        {536870912, 32, 0},
        {INT32_MAX, 1, 268435456},
    };
    for (const Case& c : cases) EXPECT_EQ(KrnBytesPerLine(c.width, c.bits), c.expected) << c.width << "x" << c.bits;
}

TEST_F(KernelTest, InitAndAllocateSetUpTheRecord) {
    BitmapHandle bm;
    // Fills the record with junk first, so a field that KrnInitBitmap forgets to set cannot pass
    // by happening to be zero.
    std::memset(&bm, 0xAB, sizeof bm);
    ASSERT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, 5, 3, 24), RC_SUCCESS);
    EXPECT_EQ(bm.structSize, PX_BITMAP_STRUCT_SIZE);
    // 5 pixels of 24 bits are 120 bits, which rounds up to 16 bytes.
    EXPECT_EQ(bm.bytesPerLine, 16);
    EXPECT_EQ(bm.flags, 0);
    EXPECT_EQ(bm.orientation, 1);
    EXPECT_EQ(bm.xResolution, 72);
    EXPECT_EQ(bm.yResolution, 72);
    EXPECT_EQ(bm.pixels, nullptr);
    EXPECT_EQ(bm.palette, nullptr);
    EXPECT_EQ(KrnFreeBitmap(&bm), RC_SUCCESS) << "no storage yet";

    ASSERT_EQ(KrnAllocateBitmap(&bm, 1), RC_SUCCESS);
    EXPECT_EQ(bm.flags & PX_BITMAP_OWNS_STORAGE, PX_BITMAP_OWNS_STORAGE);
    // 48 is the whole storage, 3 rows of 16 bytes, padding included.
    for (int i = 0; i < 48; ++i) EXPECT_EQ(bm.pixels[i], 0) << "zero-filled";
    EXPECT_EQ(KrnPrepareBitmap(&bm), RC_SUCCESS);
    EXPECT_EQ(KrnReleaseBitmap(&bm), RC_SUCCESS);
    EXPECT_NE(bm.pixels, nullptr) << "release keeps the storage";
    EXPECT_EQ(KrnFreeBitmap(&bm), RC_SUCCESS);
    EXPECT_EQ(bm.pixels, nullptr);
    EXPECT_EQ(bm.flags & PX_BITMAP_OWNS_STORAGE, 0);
    EXPECT_EQ(KrnFreeBitmap(&bm), RC_SUCCESS) << "twice";

    // The record was freed just above, so initialising it again loses no storage.
    EXPECT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, 5, 3, 12), RC_BAD_BITS_PER_PIXEL);
    EXPECT_EQ(KrnInitBitmap(&bm, 100, 5, 3, 8), RC_BAD_PARAMETER);
    EXPECT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, -5, 3, 8), RC_BAD_PARAMETER);
    EXPECT_EQ(KrnInitBitmap(nullptr, PX_BITMAP_STRUCT_SIZE, 5, 3, 8), RC_BAD_PARAMETER);
    // The width is positive and the depth valid, but the row size does not fit in 32 bits;
    // KrnBytesPerLine gives 0 for this pair.
    EXPECT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, INT32_MAX, 1, 48), RC_BAD_PARAMETER);

    // Above the 2 GiB bitmap limit, without overflowing 64 bits either.
    ASSERT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, 100000, 100000, 24), RC_SUCCESS);
    // One row is only 300000 bytes, so initialising succeeds; the 100000 rows together need about
    // 30 GB, which is not refused until storage is asked for.
    EXPECT_EQ(KrnAllocateBitmap(&bm, 1), RC_BAD_PARAMETER);
    ASSERT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, 0, 0, 8), RC_SUCCESS);
    EXPECT_EQ(KrnAllocateBitmap(&bm, 1), RC_SUCCESS) << "empty bitmaps have storage too";
    KrnFreeBitmap(&bm);
}

// Grey here means that index i shows level i of the even ramp, not merely that the entries are
// grey. A single altered entry, a shortened palette or white before black is enough to answer 0.
TEST_F(KernelTest, PalettesAndGreyDetection) {
    BitmapHandle bm = makeBitmap(4, 2, 8);
    BitmapOwner owner{&bm};
    EXPECT_EQ(KrnIsGrayscaleBitmap(&bm), 1) << "no palette reads as the grey ramp";
    ASSERT_EQ(KrnSetGrayPalette(&bm), RC_SUCCESS);
    EXPECT_EQ(bm.colors, 256);
    EXPECT_EQ(bm.palette[77].red, 77);
    EXPECT_EQ(KrnIsGrayscaleBitmap(&bm), 1);
    // Changes one component of one entry, so a check that samples only part of the palette would
    // miss it.
    bm.palette[200].green = 3;
    EXPECT_EQ(KrnIsGrayscaleBitmap(&bm), 0);

    PaletteEntry two[2] = {entry(255, 255, 255), entry(0, 0, 0)};
    ASSERT_EQ(KrnSetBitmapPalette(&bm, two, 2), RC_SUCCESS);
    EXPECT_EQ(bm.colors, 2);
    EXPECT_EQ(bm.palette[0].blue, 255);
    // Entry 2 is readable although colors is 2, because the palette has room beyond the count;
    // before this call it held the grey level 2.
    EXPECT_EQ(bm.palette[2].red, 0) << "entries past count are cleared";
    EXPECT_EQ(KrnIsGrayscaleBitmap(&bm), 0) << "a short palette is not the ramp";
    // The array has only two entries, so the count has to be rejected before any entry is read.
    EXPECT_EQ(KrnSetBitmapPalette(&bm, two, 257), RC_BAD_PARAMETER);
    EXPECT_EQ(KrnSetBitmapPalette(&bm, nullptr, 2), RC_BAD_PARAMETER);

    struct Case {
        int32_t bits;
        int palette;  // 0 none, 1 black-white, 2 white-black
        // Depth decides where there is no palette: up to 16 bits reads as grey, 24 bits and more
        // as colour, even though these zero-filled bitmaps are entirely black.
        int32_t expected;
    } cases[] = {{1, 0, 1}, {1, 1, 1}, {1, 2, 0}, {4, 0, 1}, {16, 0, 1}, {24, 0, 0}, {32, 0, 0}, {48, 0, 0}};
    for (const Case& c : cases) {
        BitmapHandle other = makeBitmap(3, 1, c.bits);
        if (c.palette == 1) KrnSetGrayPalette(&other);
        if (c.palette == 2) KrnSetBitmapPalette(&other, two, 2);
        EXPECT_EQ(KrnIsGrayscaleBitmap(&other), c.expected) << c.bits << "/" << c.palette;
        KrnFreeBitmap(&other);
    }
}

// The colour is given as 0xRRGGBB. Direct depths store it, widened at 48 bits by repeating the
// byte (0x10 becomes 0x1010) and with alpha 255 at 32 bits. Indexed depths store the closest
// entry, so 0x202020 becomes black at 1 bit.
TEST_F(KernelTest, FillTakesTheColourOrTheNearestEntry) {
    struct Case {
        int32_t bits;
        uint32_t color;
        Samples expected;
    } cases[] = {
        {24, 0x102030, {0x10, 0x20, 0x30}},
        {32, 0x102030, {0x10, 0x20, 0x30, 255}},
        {48, 0x102030, {0x1010, 0x2020, 0x3030}},
        {16, 0xFFFFFF, {0xFFFF}},
        {8, 0xFFFFFF, {255}},
        {8, 0x404040, {0x40}},
        {4, 0xFFFFFF, {15}},
        {1, 0xFFFFFF, {1}},
        {1, 0x202020, {0}},
    };
    for (const Case& c : cases) {
        BitmapHandle bm = makeBitmap(9, 2, c.bits);
        ASSERT_EQ(KrnFillBitmap(&bm, c.color), RC_SUCCESS);
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t x = 0; x < 9; ++x) EXPECT_EQ(getSamples(bm, x, y), c.expected) << c.bits << " at " << x;
        if (c.bits == 1) {
            // Nine 1-bit pixels use one bit of the second byte, the highest. A white fill must
            // leave 0x80 there, not 0xFF.
            EXPECT_EQ(pixelRow(bm, 0)[1], 0x80 * c.expected[0]) << "padding bits stay clear";
        }
        KrnFreeBitmap(&bm);
    }
    BitmapHandle indexed = makeBitmap(3, 1, 8);
    PaletteEntry entries[3] = {entry(0, 0, 0), entry(250, 10, 10), entry(10, 10, 250)};
    KrnSetBitmapPalette(&indexed, entries, 3);
    ASSERT_EQ(KrnFillBitmap(&indexed, 0x0000FF), RC_SUCCESS);
    // Blue (0, 0, 255) is closest to entry 2: it differs by 10, 10 and 5, whereas the other two
    // entries miss most of the blue.
    EXPECT_EQ(getSamples(indexed, 2, 0), Samples{2});
    KrnFreeBitmap(&indexed);
    BitmapHandle bare;
    // Initialised but never allocated, so there is nothing to free at the end.
    KrnInitBitmap(&bare, PX_BITMAP_STRUCT_SIZE, 3, 1, 8);
    EXPECT_EQ(KrnFillBitmap(&bare, 0), RC_BAD_PARAMETER) << "no storage";
}

TEST_F(KernelTest, CopyIsDeep) {
    BitmapHandle source = makeBitmap(3, 2, 8);
    BitmapOwner so{&source};
    KrnSetGrayPalette(&source);
    setSamples(source, 1, 1, {42});
    source.xResolution = 300;
    BitmapHandle copy;
    std::memset(&copy, 0xEE, sizeof copy);  // the destination may be uninitialised
    ASSERT_EQ(KrnCopyBitmap(&copy, &source, PX_BITMAP_STRUCT_SIZE), RC_SUCCESS);
    // The owner is created only after the copy has succeeded: had the ASSERT left the test
    // earlier, it would have freed a record still full of junk.
    BitmapOwner co{&copy};
    EXPECT_NE(copy.pixels, source.pixels);
    EXPECT_NE(copy.palette, source.palette);
    EXPECT_EQ(getSamples(copy, 1, 1), Samples{42});
    EXPECT_EQ(copy.xResolution, 300);
    EXPECT_EQ(copy.colors, 256);
    EXPECT_EQ(std::memcmp(copy.palette, source.palette, 256 * sizeof(PaletteEntry)), 0);
    // Changing the source after the copy shows that the pixels are not shared; different pointers
    // alone would not prove that the right bytes were copied.
    setSamples(source, 1, 1, {7});
    EXPECT_EQ(getSamples(copy, 1, 1), Samples{42});
    // Copying a record onto itself must succeed without losing its storage; a lost block would
    // show in the fixture's count.
    EXPECT_EQ(KrnCopyBitmap(&copy, &copy, PX_BITMAP_STRUCT_SIZE), RC_SUCCESS);
}

// Offsets and counts are in bytes and run to the end of the padded row, 8 here, not to the 5
// visible pixels. A count too large is clipped; a row or column out of range, or a count below 1,
// transfers nothing.
TEST_F(KernelTest, RowAccessStaysInsideTheRow) {
    BitmapHandle bm = makeBitmap(5, 3, 8);  // 8 bytes a row
    BitmapOwner owner{&bm};
    // Each byte tells where it came from: row 2, byte 3 holds 35. The highest value is 39, so none
    // can be mistaken for the 0xCC filler.
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t i = 0; i < 8; ++i) pixelRow(bm, y)[i] = static_cast<uint8_t>(y * 16 + i);

    uint8_t buffer[64];
    struct Case {
        int32_t row, column, count, expected;
    } cases[] = {
        {1, 0, 100, 8}, {1, 0, 3, 3}, {1, 6, 10, 2}, {1, 7, 1, 1},  {1, 8, 1, 0}, {1, -1, 4, 0},
        {-1, 0, 4, 0},  {3, 0, 4, 0}, {0, 0, 0, 0},  {2, 0, -5, 0}, {2, 4, 4, 4},
    };
    for (const Case& c : cases) {
        std::memset(buffer, 0xCC, sizeof buffer);
        int32_t n = KrnGetBitmapRowPart(&bm, buffer, c.row, c.column, c.count);
        EXPECT_EQ(n, c.expected) << c.row << "/" << c.column << "/" << c.count;
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(buffer[i], c.row * 16 + c.column + i);
        // Bytes beyond the returned count must be untouched, so a call that reports 2 but copies
        // 10 is caught.
        for (int32_t i = n; i < 64; ++i) ASSERT_EQ(buffer[i], 0xCC) << "canary";
    }
    std::memset(buffer, 0xCC, sizeof buffer);
    EXPECT_EQ(KrnGetBitmapRow(&bm, buffer, 2, 64), 8);
    EXPECT_EQ(buffer[8], 0xCC);

    // Writes are clipped to the row: the next row keeps its bytes.
    uint8_t ones[64];
    std::memset(ones, 0xFF, sizeof ones);
    // Column 6 leaves room for two bytes, so only bytes 6 and 7 change: byte 5 keeps its 5 and the
    // next row still begins with 16.
    EXPECT_EQ(KrnPutBitmapRowPart(&bm, ones, 0, 6, 64), 2);
    EXPECT_EQ(pixelRow(bm, 0)[5], 5);
    EXPECT_EQ(pixelRow(bm, 0)[7], 0xFF);
    EXPECT_EQ(pixelRow(bm, 1)[0], 16);
    EXPECT_EQ(KrnPutBitmapRowPart(&bm, ones, 2, 0, 64), 8) << "the last row ends the storage";
    EXPECT_EQ(KrnPutBitmapRowPart(&bm, ones, 3, 0, 4), 0);
    EXPECT_EQ(KrnPutBitmapRowPart(&bm, ones, 0, 8, 4), 0);
    EXPECT_EQ(KrnPutBitmapRowPart(&bm, nullptr, 0, 0, 4), 0);

    // A record whose sizes claim more than its storage is refused.
    BitmapHandle lying = bm;
    // The struct copy shares the pixels of bm and is never freed itself. Row 3 would begin at byte
    // 24, exactly where the 24 bytes of storage end.
    lying.height = 4;
    EXPECT_EQ(KrnGetBitmapRow(&lying, buffer, 3, 8), 0);
    lying = bm;
    lying.bytesPerLine = 4;
    EXPECT_EQ(KrnGetBitmapRow(&lying, buffer, 0, 8), 0) << "shorter than a row of 5 bytes";
}

TEST_F(KernelTest, BitmapListsOwnCopies) {
    KrnBitmapList* list = nullptr;
    ASSERT_EQ(KrnCreateBitmapList(&list), RC_SUCCESS);
    BitmapHandle a = makeBitmap(2, 2, 8), b = makeBitmap(3, 1, 24);
    setSamples(a, 1, 1, {9});
    setSamples(b, 2, 0, {1, 2, 3});
    ASSERT_EQ(KrnAppendBitmapListItem(list, &a), RC_SUCCESS);
    ASSERT_EQ(KrnAppendBitmapListItem(list, &b), RC_SUCCESS);
    // The originals go before the list is read, so what follows can only come from the list's own
    // copies.
    KrnFreeBitmap(&a);
    KrnFreeBitmap(&b);
    int32_t count = 0;
    ASSERT_EQ(KrnGetBitmapListCount(list, &count), RC_SUCCESS);
    EXPECT_EQ(count, 2);

    BitmapHandle item;
    ASSERT_EQ(KrnGetBitmapListItem(list, 1, &item, PX_BITMAP_STRUCT_SIZE), RC_SUCCESS);
    EXPECT_EQ(item.width, 3);
    EXPECT_EQ(item.bitsPerPixel, 24);
    EXPECT_EQ(getSamples(item, 2, 0), (Samples{1, 2, 3}));
    // With two items the valid indexes are 0 and 1, so this is the first one past the end.
    EXPECT_EQ(KrnGetBitmapListItem(list, 2, &item, PX_BITMAP_STRUCT_SIZE), RC_BAD_PARAMETER);
    EXPECT_EQ(KrnGetBitmapListItem(list, -1, &item, PX_BITMAP_STRUCT_SIZE), RC_BAD_PARAMETER);

    // Freeing the description releases nothing of the list's.
    ASSERT_EQ(KrnGetBitmapListItem(list, 0, &item, PX_BITMAP_STRUCT_SIZE), RC_SUCCESS);
    EXPECT_EQ(KrnFreeBitmap(&item), RC_SUCCESS);
    // Changing a description in place gives it storage of its own.
    ASSERT_EQ(KrnGetBitmapListItem(list, 0, &item, PX_BITMAP_STRUCT_SIZE), RC_SUCCESS);
    // Bitmap a has no palette, so index 9 reads as grey level 9 and becomes 9, 9, 9 in 24 bits.
    ASSERT_EQ(KrnConvertBitmap(&item, &item, PX_BITMAP_STRUCT_SIZE, 24, 6, 0, 0, 0, 0, 0), RC_SUCCESS);
    EXPECT_EQ(getSamples(item, 1, 1), (Samples{9, 9, 9}));
    KrnFreeBitmap(&item);
    // Fetched again to show that neither freeing nor converting the earlier description reached
    // the item in the list.
    ASSERT_EQ(KrnGetBitmapListItem(list, 0, &item, PX_BITMAP_STRUCT_SIZE), RC_SUCCESS);
    EXPECT_EQ(item.bitsPerPixel, 8);
    EXPECT_EQ(getSamples(item, 1, 1), Samples{9});

    BitmapHandle c = makeBitmap(1, 1, 8);
    // Armed after c has been allocated, so the failure hits the append and not the set-up. The
    // list must still count two items afterwards.
    KrnTestFailAt(KRN_TEST_ALLOC, 1, 0);
    EXPECT_EQ(KrnAppendBitmapListItem(list, &c), RC_NO_MEMORY);
    KrnFreeBitmap(&c);
    ASSERT_EQ(KrnGetBitmapListCount(list, &count), RC_SUCCESS);
    EXPECT_EQ(count, 2);
    KrnDestroyBitmapList(list);
    KrnDestroyBitmapList(nullptr);
}

}  // namespace
