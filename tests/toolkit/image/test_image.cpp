// Channel merge, split and inversion of libpximage.
#include <gtest/gtest.h>

#include <px/color.h>
#include <px/image.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace {

using SampleFn = std::function<uint8_t(int32_t x, int32_t y)>;

// A kernel bitmap that frees its storage when the test ends.
struct Bitmap {
    BitmapHandle handle{};
    Bitmap() { KrnInitBitmap(&handle, PX_BITMAP_STRUCT_SIZE, 0, 0, 8); }
    Bitmap(int32_t width, int32_t height, int32_t bits) {
        EXPECT_EQ(KrnInitBitmap(&handle, PX_BITMAP_STRUCT_SIZE, width, height, bits), RC_SUCCESS);
        EXPECT_EQ(KrnAllocateBitmap(&handle, 1), RC_SUCCESS);
    }
    ~Bitmap() { KrnFreeBitmap(&handle); }
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;
    uint8_t* row(int32_t y) { return handle.pixels + static_cast<size_t>(y) * handle.bytesPerLine; }
    uint8_t at(int32_t x, int32_t y, int32_t sample = 0) { return row(y)[x * (handle.bitsPerPixel / 8) + sample]; }
};

void fillPlane(Bitmap& plane, const SampleFn& fn) {
    for (int32_t y = 0; y < plane.handle.height; ++y)
        for (int32_t x = 0; x < plane.handle.width; ++x) plane.row(y)[x] = fn(x, y);
}

// The planes as the module passes them: a contiguous array of records.
template <size_t N>
std::array<BitmapHandle, N> recordsOf(std::array<Bitmap, N>& planes) {
    std::array<BitmapHandle, N> records{};
    for (size_t i = 0; i < N; ++i) records[i] = planes[i].handle;
    return records;
}

// Five pixels wide, so every row has padding after its samples.
constexpr int32_t kWidth = 5;
constexpr int32_t kHeight = 3;

struct MergeFixture : ::testing::Test {
    std::array<Bitmap, 4> planes{Bitmap(kWidth, kHeight, 8), Bitmap(kWidth, kHeight, 8), Bitmap(kWidth, kHeight, 8),
                                 Bitmap(kWidth, kHeight, 8)};
    void SetUp() override {
        for (size_t i = 0; i < planes.size(); ++i)
            fillPlane(planes[i], [i](int32_t x, int32_t y) { return static_cast<uint8_t>(40 * i + 10 * y + x + 1); });
    }
};

TEST_F(MergeFixture, RgbPlanesBecomeRedGreenBlueTriplets) {
    auto records = recordsOf(planes);
    Bitmap merged;
    ASSERT_EQ(ImgMergeChannels(&merged.handle, records.data(), PX_BITMAP_STRUCT_SIZE, IMG_MERGE_RGB), RC_SUCCESS);
    EXPECT_EQ(merged.handle.bitsPerPixel, 24);
    EXPECT_EQ(merged.handle.width, kWidth);
    EXPECT_EQ(merged.handle.height, kHeight);
    EXPECT_TRUE(merged.handle.flags & PX_BITMAP_OWNS_STORAGE);
    EXPECT_NE(merged.handle.pixels, planes[0].handle.pixels);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            for (int32_t c = 0; c < 3; ++c)
                EXPECT_EQ(merged.at(x, y, c), planes[c].at(x, y)) << x << "," << y << " sample " << c;
}

TEST_F(MergeFixture, MergedBitmapKeepsThePlanesRowOrderAndResolution) {
    for (auto& plane : planes) {
        plane.handle.orientation = 4;
        plane.handle.xResolution = 300;
        plane.handle.yResolution = 150;
    }
    auto records = recordsOf(planes);
    Bitmap merged;
    ASSERT_EQ(ImgMergeChannels(&merged.handle, records.data(), PX_BITMAP_STRUCT_SIZE, IMG_MERGE_CMYK), RC_SUCCESS);
    EXPECT_EQ(merged.handle.orientation, 4);
    EXPECT_EQ(merged.handle.xResolution, 300);
    EXPECT_EQ(merged.handle.yResolution, 150);
}

// Planes in slot order yellow, magenta, cyan, black; one ink at a time shows
// which plane feeds which sample.
TEST(MergeCmyk, EachInkPlaneDarkensItsOwnSample) {
    struct Case {
        int slot;
        std::array<uint8_t, 3> rgb;
    };
    const Case cases[] = {
        {0, {255, 255, 0}},  // yellow ink takes away blue
        {1, {255, 0, 255}},  // magenta takes away green
        {2, {0, 255, 255}},  // cyan takes away red
        {3, {0, 0, 0}},      // black takes away everything
    };
    for (const Case& c : cases) {
        std::array<Bitmap, 4> planes{Bitmap(2, 1, 8), Bitmap(2, 1, 8), Bitmap(2, 1, 8), Bitmap(2, 1, 8)};
        for (int i = 0; i < 4; ++i) fillPlane(planes[i], [&](int32_t, int32_t) { return i == c.slot ? 255 : 0; });
        auto records = recordsOf(planes);
        Bitmap merged;
        ASSERT_EQ(ImgMergeChannels(&merged.handle, records.data(), PX_BITMAP_STRUCT_SIZE, IMG_MERGE_CMYK), RC_SUCCESS);
        for (int s = 0; s < 3; ++s) EXPECT_EQ(merged.at(1, 0, s), c.rgb[s]) << "slot " << c.slot;
    }
}

// A layer's stored samples (0 = full ink) go through ImgInvertBitmap before
// the merge, as the module does it.
TEST(MergeCmyk, StoredSamplesAfterInversionGiveWhiteForNoInkAndBlackForFullInk) {
    std::array<Bitmap, 4> planes{Bitmap(2, 1, 8), Bitmap(2, 1, 8), Bitmap(2, 1, 8), Bitmap(2, 1, 8)};
    for (auto& plane : planes) {
        fillPlane(plane, [](int32_t x, int32_t) { return x == 0 ? 255 : 0; });
        ASSERT_EQ(ImgInvertBitmap(&plane.handle), RC_SUCCESS);
    }
    auto records = recordsOf(planes);
    Bitmap merged;
    ASSERT_EQ(ImgMergeChannels(&merged.handle, records.data(), PX_BITMAP_STRUCT_SIZE, IMG_MERGE_CMYK), RC_SUCCESS);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(merged.at(0, 0, s), 255);
        EXPECT_EQ(merged.at(1, 0, s), 0);
    }
}

// A layer and the composite of the same CMYK file must agree to the last
// bit: every (ink, black) pair through both libraries.
TEST(MergeCmyk, AgreesExactlyWithTheColourConverterOnAllInkPairs) {
    std::array<Bitmap, 4> planes{Bitmap(256, 256, 8), Bitmap(256, 256, 8), Bitmap(256, 256, 8), Bitmap(256, 256, 8)};
    const SampleFn fns[4] = {
        [](int32_t x, int32_t) { return static_cast<uint8_t>(255 - x); },  // yellow
        [](int32_t x, int32_t y) { return static_cast<uint8_t>(x ^ y); },  // magenta
        [](int32_t x, int32_t) { return static_cast<uint8_t>(x); },        // cyan
        [](int32_t, int32_t y) { return static_cast<uint8_t>(y); },        // black
    };
    for (int i = 0; i < 4; ++i) fillPlane(planes[i], fns[i]);
    auto records = recordsOf(planes);
    Bitmap merged;
    ASSERT_EQ(ImgMergeChannels(&merged.handle, records.data(), PX_BITMAP_STRUCT_SIZE, IMG_MERGE_CMYK), RC_SUCCESS);

    int32_t blockA[5] = {50};
    int32_t blockC[3] = {12, 250, 1};
    ClrOptions options{};
    options.structSize = CLR_OPTIONS_SIZE;
    options.model = 2;
    options.common = blockA;
    options.cmykBlock = blockC;
    options.channelModel = 2;
    options.bitsPerSample = 8;
    ClrConverter* converter = nullptr;
    ASSERT_EQ(ClrCreateConverter(&converter, CLR_KIND_CMYK, CLR_KIND_RGB, &options), RC_SUCCESS);
    std::vector<uint8_t> cmyk(256 * 4), rgb(256 * 3);
    int mismatches = 0;
    for (int32_t y = 0; y < 256; ++y) {
        for (int32_t x = 0; x < 256; ++x) {
            cmyk[x * 4 + 0] = planes[2].at(x, y);
            cmyk[x * 4 + 1] = planes[1].at(x, y);
            cmyk[x * 4 + 2] = planes[0].at(x, y);
            cmyk[x * 4 + 3] = planes[3].at(x, y);
        }
        ClrConvertPixels(converter, cmyk.data(), rgb.data(), 256, 1, 0, 0);
        mismatches += std::memcmp(rgb.data(), merged.row(y), rgb.size()) != 0;
    }
    ClrFreeConverter(converter);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(MergeFixture, RecordsFartherApartThanTheirSizeAreFollowedByStructSize) {
    constexpr int32_t kStride = 200;
    std::vector<uint8_t> array(kStride * 3, 0xEE);
    for (int i = 0; i < 3; ++i) std::memcpy(&array[i * kStride], &planes[i].handle, sizeof(BitmapHandle));
    Bitmap merged;
    ASSERT_EQ(ImgMergeChannels(&merged.handle, reinterpret_cast<BitmapHandle*>(array.data()), kStride, IMG_MERGE_RGB),
              RC_SUCCESS);
    EXPECT_EQ(merged.at(4, 2, 2), planes[2].at(4, 2));
}

TEST_F(MergeFixture, DestinationMayBeOneOfThePlaneRecords) {
    auto records = recordsOf(planes);
    const uint8_t green = planes[1].at(3, 1);
    BitmapHandle* destination = &records[0];
    ASSERT_EQ(ImgMergeChannels(destination, records.data(), PX_BITMAP_STRUCT_SIZE, IMG_MERGE_RGB), RC_SUCCESS);
    ASSERT_EQ(destination->bitsPerPixel, 24);
    EXPECT_EQ(destination->pixels[destination->bytesPerLine + 3 * 3 + 1], green);
    KrnFreeBitmap(destination);
}

// Each bad input is refused without a byte of the destination changing.
TEST_F(MergeFixture, BadInputIsRefusedAndLeavesTheDestinationUntouched) {
    Bitmap wide(kWidth + 1, kHeight, 8), tall(kWidth, kHeight + 1, 8), grey16(kWidth, kHeight, 16);
    struct Case {
        const char* name;
        int32_t kind;
        int32_t structSize;
        std::function<void(std::array<BitmapHandle, 4>&)> spoil;
    };
    const Case cases[] = {
        {"unknown kind", 2, PX_BITMAP_STRUCT_SIZE, [](auto&) {}},
        {"negative kind", -1, PX_BITMAP_STRUCT_SIZE, [](auto&) {}},
        {"record stride too small", IMG_MERGE_RGB, PX_BITMAP_STRUCT_SIZE - 4, [](auto&) {}},
        {"plane wider", IMG_MERGE_RGB, PX_BITMAP_STRUCT_SIZE, [&](auto& r) { r[1] = wide.handle; }},
        {"plane taller", IMG_MERGE_CMYK, PX_BITMAP_STRUCT_SIZE, [&](auto& r) { r[3] = tall.handle; }},
        {"16-bit plane", IMG_MERGE_RGB, PX_BITMAP_STRUCT_SIZE, [&](auto& r) { r[2] = grey16.handle; }},
        {"24-bit plane", IMG_MERGE_RGB, PX_BITMAP_STRUCT_SIZE, [](auto& r) { r[0].bitsPerPixel = 24; }},
        {"no storage", IMG_MERGE_CMYK, PX_BITMAP_STRUCT_SIZE, [](auto& r) { r[3].pixels = nullptr; }},
        {"empty planes", IMG_MERGE_RGB, PX_BITMAP_STRUCT_SIZE,
         [](auto& r) {
             for (auto& p : r) p.width = 0;
         }},
        {"rows shorter than width", IMG_MERGE_RGB, PX_BITMAP_STRUCT_SIZE,
         [](auto& r) { r[1].bytesPerLine = kWidth - 1; }},
    };
    for (const Case& c : cases) {
        auto records = recordsOf(planes);
        c.spoil(records);
        BitmapHandle destination;
        std::memset(&destination, 0xA5, sizeof destination);
        const int64_t liveBefore = KrnTestLiveAllocations();
        EXPECT_EQ(ImgMergeChannels(&destination, records.data(), c.structSize, c.kind), RC_BAD_PARAMETER) << c.name;
        EXPECT_EQ(KrnTestLiveAllocations(), liveBefore) << c.name;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&destination);
        EXPECT_EQ(std::count(bytes, bytes + sizeof destination, 0xA5), static_cast<long>(sizeof destination)) << c.name;
    }
    auto records = recordsOf(planes);
    EXPECT_EQ(ImgMergeChannels(nullptr, records.data(), PX_BITMAP_STRUCT_SIZE, IMG_MERGE_RGB), RC_BAD_PARAMETER);
    BitmapHandle destination{};
    EXPECT_EQ(ImgMergeChannels(&destination, nullptr, PX_BITMAP_STRUCT_SIZE, IMG_MERGE_RGB), RC_BAD_PARAMETER);
}

TEST_F(MergeFixture, StorageFailureIsReportedAndLeavesNothingBehind) {
    auto records = recordsOf(planes);
    BitmapHandle destination;
    std::memset(&destination, 0x5A, sizeof destination);
    const int64_t liveBefore = KrnTestLiveAllocations();
    KrnTestFailAt(KRN_TEST_ALLOC, 1, 0);
    EXPECT_EQ(ImgMergeChannels(&destination, records.data(), PX_BITMAP_STRUCT_SIZE, IMG_MERGE_RGB), RC_NO_MEMORY);
    KrnTestReset();
    EXPECT_EQ(KrnTestLiveAllocations(), liveBefore);
    EXPECT_EQ(destination.width, 0x5A5A5A5A);
}

TEST(Split, TwentyFourAndThirtyTwoBitSourcesGivePlanesBlueGreenRed) {
    for (int32_t bits : {24, 32}) {
        Bitmap source(kWidth, kHeight, bits);
        const int32_t step = bits / 8;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                for (int32_t s = 0; s < step; ++s)
                    source.row(y)[x * step + s] = static_cast<uint8_t>(60 * s + 7 * y + x);
        source.handle.orientation = 4;
        std::array<BitmapHandle, 3> records{};
        ASSERT_EQ(ImgSplitChannels(&source.handle, records.data(), PX_BITMAP_STRUCT_SIZE, 0), RC_SUCCESS) << bits;
        std::array<Bitmap, 3> planes;
        for (int i = 0; i < 3; ++i) {
            KrnFreeBitmap(&planes[i].handle);
            planes[i].handle = records[i];
            EXPECT_EQ(planes[i].handle.bitsPerPixel, 8);
            EXPECT_EQ(planes[i].handle.width, kWidth);
            EXPECT_EQ(planes[i].handle.height, kHeight);
            EXPECT_EQ(planes[i].handle.orientation, 4);
            EXPECT_EQ(KrnIsGrayscaleBitmap(&planes[i].handle), 1);
        }
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                EXPECT_EQ(planes[0].at(x, y), source.at(x, y, 2));
                EXPECT_EQ(planes[1].at(x, y), source.at(x, y, 1));
                EXPECT_EQ(planes[2].at(x, y), source.at(x, y, 0));
            }
    }
}

// What the save writes (split, planes exchanged to red, green, blue) merges
// back into the bitmap it came from.
TEST(Split, SplitThenMergeGivesTheSourceBack) {
    Bitmap source(37, 11, 24);
    for (int32_t y = 0; y < 11; ++y)
        for (int32_t x = 0; x < 37 * 3; ++x) source.row(y)[x] = static_cast<uint8_t>(x * 31 + y * 17);
    std::array<BitmapHandle, 3> split{};
    ASSERT_EQ(ImgSplitChannels(&source.handle, split.data(), PX_BITMAP_STRUCT_SIZE, 0), RC_SUCCESS);
    std::swap(split[0], split[2]);
    Bitmap merged;
    ASSERT_EQ(ImgMergeChannels(&merged.handle, split.data(), PX_BITMAP_STRUCT_SIZE, IMG_MERGE_RGB), RC_SUCCESS);
    for (auto& plane : split) KrnFreeBitmap(&plane);
    for (int32_t y = 0; y < 11; ++y) EXPECT_EQ(std::memcmp(merged.row(y), source.row(y), 37 * 3), 0) << "row " << y;
}

TEST(Split, BadInputIsRefusedAndLeavesThePlanesUntouched) {
    Bitmap grey(4, 4, 8), colour(4, 4, 24);
    BitmapHandle noStorage = colour.handle;
    noStorage.pixels = nullptr;
    struct Case {
        const char* name;
        const BitmapHandle* source;
        int32_t structSize;
        int32_t kind;
    };
    const Case cases[] = {
        {"8-bit source", &grey.handle, PX_BITMAP_STRUCT_SIZE, 0}, {"no storage", &noStorage, PX_BITMAP_STRUCT_SIZE, 0},
        {"kind 1", &colour.handle, PX_BITMAP_STRUCT_SIZE, 1},     {"record stride too small", &colour.handle, 100, 0},
        {"no source", nullptr, PX_BITMAP_STRUCT_SIZE, 0},
    };
    for (const Case& c : cases) {
        std::array<BitmapHandle, 3> planes;
        std::memset(planes.data(), 0x3C, sizeof planes);
        EXPECT_EQ(ImgSplitChannels(c.source, planes.data(), c.structSize, c.kind), RC_BAD_PARAMETER) << c.name;
        EXPECT_EQ(planes[2].width, 0x3C3C3C3C) << c.name;
    }
}

// The third plane's storage fails: the two made before it are released.
TEST(Split, StorageFailureReleasesThePlanesAlreadyMade) {
    Bitmap source(8, 8, 32);
    std::array<BitmapHandle, 3> planes;
    std::memset(planes.data(), 0x3C, sizeof planes);
    const int64_t liveBefore = KrnTestLiveAllocations();
    KrnTestFailAt(KRN_TEST_ALLOC, 3, 0);
    EXPECT_EQ(ImgSplitChannels(&source.handle, planes.data(), PX_BITMAP_STRUCT_SIZE, 0), RC_NO_MEMORY);
    KrnTestReset();
    EXPECT_EQ(KrnTestLiveAllocations(), liveBefore);
    EXPECT_EQ(planes[0].width, 0x3C3C3C3C);
}

TEST(Invert, EverySampleIsMirroredAndTheRowPaddingIsLeftAlone) {
    Bitmap plane(kWidth, 2, 8);
    ASSERT_GT(plane.handle.bytesPerLine, kWidth);
    for (int32_t y = 0; y < 2; ++y) {
        std::memset(plane.row(y), 0x77, plane.handle.bytesPerLine);
        for (int32_t x = 0; x < kWidth; ++x)
            plane.row(y)[x] = static_cast<uint8_t>(x == 0 ? 0 : x == 1 ? 255 : 100 + x);
    }
    ASSERT_EQ(ImgInvertBitmap(&plane.handle), RC_SUCCESS);
    for (int32_t y = 0; y < 2; ++y) {
        EXPECT_EQ(plane.row(y)[0], 255);
        EXPECT_EQ(plane.row(y)[1], 0);
        for (int32_t x = 2; x < kWidth; ++x) EXPECT_EQ(plane.row(y)[x], 255 - (100 + x));
        for (int32_t x = kWidth; x < plane.handle.bytesPerLine; ++x) EXPECT_EQ(plane.row(y)[x], 0x77);
    }
}

TEST(Invert, RefusesWhatIsNotAnEightBitBitmapWithStorage) {
    Bitmap colour(4, 4, 24);
    Bitmap empty;
    EXPECT_EQ(ImgInvertBitmap(&colour.handle), RC_BAD_PARAMETER);
    EXPECT_EQ(ImgInvertBitmap(&empty.handle), RC_BAD_PARAMETER);
    EXPECT_EQ(ImgInvertBitmap(nullptr), RC_BAD_PARAMETER);
    EXPECT_EQ(colour.at(0, 0), 0);
}

}  // namespace
