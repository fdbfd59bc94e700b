// The load driver: request checks, the way to the image data, palettes and
// target fields, row delivery and its stopping, release on every way out.
#include <gtest/gtest.h>
#include <px/kernel_testing.h>

#include "load_host.h"
#include "psd_builder.h"

using namespace pxtest;

namespace {

// A raw 8-bit greyscale image whose row r holds r*16 + column.
PsdBuilder greyImage(uint32_t columns, uint32_t rows) {
    PsdBuilder b;
    b.mode = 1;
    b.channels = 1;
    b.columns = columns;
    b.rows = rows;
    Bytes plane;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c) plane.push_back(static_cast<uint8_t>(r * 16 + c));
    b.rawPlanes({plane});
    return b;
}

std::string greyFile(uint32_t columns, uint32_t rows) {
    return writeTempFile(greyImage(columns, rows).build(), "grey");
}

TEST(LoadRequestChecks, RefusedBitsPerPixelOpenNothing) {
    const std::string path = greyFile(4, 2);
    for (int32_t bits : {0, 2, 12, 64, -8, 96}) {
        SCOPED_TRACE(bits);
        KrnTestReset();
        LeakCheck leaks;
        LoadOutcome out = runLoad(path, rawTarget(4, 2, bits, 4));
        EXPECT_EQ(out.result, RC_BAD_BITS_PER_PIXEL);
        EXPECT_EQ(KrnTestCallCount(KRN_TEST_OPEN), 0);
        EXPECT_EQ(out.callbacks, 0);
        EXPECT_EQ(out.target.colors, -1) << "the target is not touched";
        EXPECT_TRUE(leaks.clean()) << leaks.report();
    }
}

TEST(LoadRequestChecks, BitsPerPixelIsCheckedBeforeTheName) {
    LoadOptions noName;
    noName.nullName = true;
    EXPECT_EQ(runLoad("", rawTarget(4, 2, 2, 4), noName).result, RC_BAD_BITS_PER_PIXEL);
    LoadOutcome out = runLoad("", makeTarget(4, 2, 8), noName);
    EXPECT_EQ(out.result, RC_BAD_FILENAME);
    EXPECT_EQ(out.callbacks, 0);
}

TEST(LoadRequestChecks, MissingFileIsOpenFailed) {
    LeakCheck leaks;
    EXPECT_EQ(runLoad("/nonexistent/dir/none.psd", makeTarget(4, 2, 8)).result, RC_OPEN_FAILED);
    EXPECT_TRUE(leaks.clean()) << leaks.report();
}

TEST(LoadRequestChecks, NullTargetOrCallbackIsRefusedNotFollowed) {
    const std::string path = greyFile(4, 2);
    LoadRequest request{};
    request.fileName = path.c_str();
    EXPECT_EQ(fltLoad(&request), RC_BAD_PARAMETER);

    LoadOptions noCallback;
    noCallback.nullCallback = true;
    LeakCheck leaks;
    EXPECT_EQ(runLoad(path, makeTarget(4, 2, 8), noCallback).result, RC_BAD_PARAMETER);
    EXPECT_TRUE(leaks.clean()) << leaks.report();
}

// Files cut anywhere before the image data: every short read of the header,
// a section length or the compression code is RC_READ_FAILED.
TEST(LoadRequestChecks, TruncatedBeforeTheImageData) {
    PsdBuilder b = greyImage(4, 2);
    b.resource(1005, Bytes(16, 0));
    const Bytes whole = b.build();
    const size_t compression = whole.size() - 8 - 2;
    for (size_t cut : {size_t{0}, size_t{10}, size_t{29}, size_t{30}, size_t{33}, compression - 1, compression + 1}) {
        SCOPED_TRACE(cut);
        Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        LeakCheck leaks;
        LoadOutcome out = loadBytes(part, makeTarget(4, 2, 8));
        EXPECT_EQ(out.result, RC_READ_FAILED);
        EXPECT_EQ(out.callbacks, 0);
        EXPECT_TRUE(leaks.clean()) << leaks.report();
    }
}

TEST(LoadRequestChecks, SignatureAndVersionAreNotExamined) {
    PsdBuilder b = greyImage(2, 1);
    b.signature = "JUNK";
    b.version = 7;
    LoadOutcome out = loadBytes(b.build(), makeTarget(2, 1, 8));
    EXPECT_EQ(out.result, RC_SUCCESS);
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0].bytes[1], 1);
}

// Sections are skipped by their lengths: data placed after long colour-mode
// data, resources and a layer section still land where they should.
TEST(LoadDriver, SkipsSectionsByTheirLengths) {
    PsdBuilder b = greyImage(3, 2);
    b.mode = 8;  // duotone data are skipped like any colour-mode data
    b.colorModeData = Bytes(37, 0xEE);
    b.resource(1005, Bytes(16, 0xEE)).resource(1057, Bytes(5, 0xEE));
    b.writeLayerSection = true;
    b.globalMaskAndTail = Bytes(11, 0xEE);
    LoadOutcome out = loadBytes(b.build(), makeTarget(3, 2, 8));
    ASSERT_EQ(out.result, RC_SUCCESS);
    ASSERT_EQ(out.rows.size(), 2u);
    EXPECT_EQ(out.rows[1].bytes, (Bytes{16, 17, 18, 0}));
}

TEST(LoadDriver, RowFlagsAndCallbackArguments) {
    struct Case {
        uint32_t rows;
        std::vector<int32_t> flags;
    };
    for (const Case& c : {Case{3, {7, 3, 11}}, Case{1, {15}}, Case{2, {7, 11}}}) {
        SCOPED_TRACE(c.rows);
        LoadOutcome out = runLoad(greyFile(2, c.rows), makeTarget(2, static_cast<int32_t>(c.rows), 8));
        ASSERT_EQ(out.result, RC_SUCCESS);
        ASSERT_EQ(out.rows.size(), c.flags.size());
        for (size_t i = 0; i < out.rows.size(); ++i) {
            const DeliveredRow& r = out.rows[i];
            EXPECT_EQ(r.flags, c.flags[i]);
            EXPECT_EQ(r.index, static_cast<int32_t>(i));
            EXPECT_EQ(r.count, 1);
            EXPECT_EQ(r.requestFlags, 0x5a5a);
            EXPECT_TRUE(r.sameContext);
            EXPECT_TRUE(r.sameBitmap);
        }
    }
}

TEST(LoadDriver, CallbackResultOtherThanOneStopsTheLoad) {
    struct Case {
        int32_t stopAtRow, result;
    };
    const std::string path = greyFile(2, 6);
    for (const Case& c : {Case{1, 0}, Case{0, 2}, Case{5, 0}, Case{3, -77}, Case{2, RC_NO_MEMORY}}) {
        SCOPED_TRACE(testing::Message() << "row " << c.stopAtRow << " result " << c.result);
        LoadOptions stop;
        stop.stopAtRow = c.stopAtRow;
        stop.stopResult = c.result;
        LeakCheck leaks;
        LoadOutcome out = runLoad(path, makeTarget(2, 6, 8), stop);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.callbacks, c.stopAtRow + 1) << "no row after the one that stopped";
        EXPECT_EQ(out.target.palette, nullptr) << "the target bitmap is freed";
        EXPECT_TRUE(leaks.clean()) << leaks.report();
    }
}

TEST(LoadDriver, HeightZeroDeliversNothingAndReleasesAll) {
    LeakCheck leaks;
    LoadOutcome out = runLoad(greyFile(4, 2), makeTarget(4, 0, 8));
    EXPECT_EQ(out.result, RC_SUCCESS);
    EXPECT_EQ(out.callbacks, 0);
    EXPECT_EQ(out.target.colors, 256) << "the palette was prepared";
    EXPECT_EQ(out.target.palette, nullptr) << "and freed with the target bitmap";
    EXPECT_TRUE(leaks.clean()) << leaks.report();
}

TEST(LoadDriver, TargetFieldsAreSetBeforeTheFirstRow) {
    LoadOutcome out = runLoad(greyFile(2, 1), makeTarget(2, 1, 8));
    ASSERT_EQ(out.result, RC_SUCCESS);
    EXPECT_EQ(out.atFirstRow.orientation, 1);
    EXPECT_EQ(out.atFirstRow.pixelOrder, 0);
    // Sample fields belong to 16-bit targets only.
    EXPECT_EQ(out.atFirstRow.lowBit, -1);
    EXPECT_EQ(out.atFirstRow.maxValue, -1);
}

struct PaletteCase {
    const char* name;
    int16_t mode;
    int16_t depth;
    int32_t bitsPerPixel;
    int32_t colors;
};

class LoadPalette : public testing::TestWithParam<PaletteCase> {};

TEST_P(LoadPalette, ByColourMode) {
    const PaletteCase& c = GetParam();
    PsdBuilder b;
    b.mode = c.mode;
    b.depth = c.depth;
    b.channels = c.mode == 3 ? 3 : 1;
    b.columns = 8;
    b.rows = 1;
    if (c.mode == 2) b.palette({{10, 20, 30}, {1, 2, 3}, {255, 0, 128}});
    const uint32_t planeRow = (static_cast<uint32_t>(c.depth) * 8 + 7) / 8;
    b.rawPlanes(std::vector<Bytes>(static_cast<size_t>(b.channels), Bytes(planeRow, 0)));
    LoadOutcome out = loadBytes(b.build(), makeTarget(8, 1, c.bitsPerPixel));
    ASSERT_EQ(out.result, RC_SUCCESS);
    const TargetSnapshot& s = out.atFirstRow;
    EXPECT_EQ(s.colors, c.colors);
    if (c.mode == 0) {
        ASSERT_EQ(s.palette.size(), 2u);
        EXPECT_EQ(s.palette[0].blue + s.palette[0].green + s.palette[0].red, 3 * 255) << "white";
        EXPECT_EQ(s.palette[1].blue + s.palette[1].green + s.palette[1].red, 0) << "black";
    } else if (c.mode == 2) {
        ASSERT_EQ(s.palette.size(), 256u);
        EXPECT_EQ(s.palette[0].blue, 30);
        EXPECT_EQ(s.palette[0].green, 20);
        EXPECT_EQ(s.palette[0].red, 10);
        EXPECT_EQ(s.palette[0].reserved, 0);
        EXPECT_EQ(s.palette[2].blue, 128);
        EXPECT_EQ(s.palette[2].red, 255);
        EXPECT_EQ(s.palette[255].red + s.palette[255].green + s.palette[255].blue, 0);
    } else if (c.colors == 256) {
        ASSERT_EQ(s.palette.size(), 256u);
        for (int k : {0, 1, 128, 255}) {
            EXPECT_EQ(s.palette[static_cast<size_t>(k)].red, k);
            EXPECT_EQ(s.palette[static_cast<size_t>(k)].blue, k);
        }
    } else {
        EXPECT_TRUE(s.palette.empty());
    }
    const bool sixteen = c.bitsPerPixel == 16;
    EXPECT_EQ(s.lowBit, sixteen ? 0 : -1);
    EXPECT_EQ(s.highBit, sixteen ? 15 : -1);
    EXPECT_EQ(s.minValue, sixteen ? 0 : -1);
    EXPECT_EQ(s.maxValue, sixteen ? 65535 : -1);
}

INSTANTIATE_TEST_SUITE_P(Modes, LoadPalette,
                         testing::Values(PaletteCase{"bitmap", 0, 1, 1, 2}, PaletteCase{"grey", 1, 8, 8, 256},
                                         PaletteCase{"duotone", 8, 8, 8, 256}, PaletteCase{"grey16", 1, 16, 16, 0},
                                         PaletteCase{"grey8At16", 1, 8, 16, 0}, PaletteCase{"indexed", 2, 8, 8, 256},
                                         PaletteCase{"rgb", 3, 8, 24, 0}, PaletteCase{"unknownMode", 5, 8, 8, 0}),
                         [](const testing::TestParamInfo<PaletteCase>& tested) {
                             return std::string(tested.param.name);
                         });

// The palette comes from the 768 bytes at the start of the colour-mode data,
// whatever length the file gives them.
TEST(LoadPalette, IndexedReadsSevenHundredSixtyEightBytesWhateverTheLength) {
    PsdBuilder b;
    b.mode = 2;
    b.channels = 1;
    b.columns = 2;
    b.palette({{10, 20, 30}});
    b.colorModeData.resize(800, 0x77);
    b.rawPlanes({Bytes{0, 1}});
    LoadOutcome out = loadBytes(b.build(), makeTarget(2, 1, 8));
    ASSERT_EQ(out.result, RC_SUCCESS);
    ASSERT_EQ(out.atFirstRow.palette.size(), 256u);
    EXPECT_EQ(out.atFirstRow.palette[0].blue, 30);
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0].bytes[1], 1) << "the image data are found after all 800 bytes";
}

TEST(LoadPalette, IndexedFileTooShortForThePaletteIsReadFailed) {
    PsdBuilder b;
    b.mode = 2;
    b.channels = 1;
    b.colorModeData = Bytes(100, 1);  // the 768 bytes would run past the end
    b.rawPlanes({Bytes{0}});
    LeakCheck leaks;
    LoadOutcome out = loadBytes(b.build(), makeTarget(1, 1, 8));
    EXPECT_EQ(out.result, RC_READ_FAILED);
    EXPECT_EQ(out.callbacks, 0);
    EXPECT_TRUE(leaks.clean()) << leaks.report();
}

// A layer request on a file without layers is refused after the common
// set-up; the target bitmap, palette included, stays the host's to free.
TEST(LoadDriver, LayerRequestOnAFileWithoutLayersIsRefused) {
    LayerInfo info{};
    info.structSize = PX_LAYERINFO_STRUCT_SIZE;
    LoadOptions layer;
    layer.layerInfo = &info;
    LeakCheck leaks;
    LoadOutcome out = runLoad(greyFile(2, 2), makeTarget(2, 2, 8), layer);
    EXPECT_EQ(out.result, RC_BAD_PARAMETER);
    EXPECT_EQ(out.callbacks, 0);
    KrnFreeBitmap(&out.target);
    EXPECT_TRUE(leaks.clean()) << leaks.report();
}

}  // namespace
