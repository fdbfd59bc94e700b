// fltSave end to end through a test host: the bytes of every section, the
// order and number of row fetches, and every way out.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <cstdio>

#include "save_host.h"

namespace {

using pxtest::Bytes;
using savetest::Bitmap;
using savetest::Decoded;
using savetest::Host;

// Pixels that differ from row to row and column to column.
void fillPattern(Bitmap& bm, uint32_t seed) {
    // Covers bytesPerLine rather than the pixel width, so padding bytes get values too. With seed
    // 3, byte 1 of row 2 is (31 + 34 + 3) ^ 0 = 68.
    for (int32_t y = 0; y < bm.h.height; ++y) {
        for (int32_t x = 0; x < bm.h.bytesPerLine; ++x) {
            bm.row(y)[x] = static_cast<uint8_t>((x * 31 + y * 17 + seed) ^ (x / 5));
        }
    }
}

struct Saved {
    int32_t rc = 0;
    Bytes file;
    Decoded decoded;
};

// Runs one whole save on a temporary file and removes it afterwards. The file is read and decoded
// even when fltSave fails, so callers look at rc and decoded.ok before they use the planes; what a
// failed save left behind can be examined through file.
Saved save(Host& host, int32_t bpp, const std::string& stem, SaveRequest* out = nullptr) {
    std::string path = pxtest::tempPath(stem);
    SaveRequest r = host.request(path, bpp);
    Saved s;
    s.rc = fltSave(&r);
    if (out) *out = r;
    s.file = pxtest::readFile(path);
    s.decoded = savetest::decodeFile(s.file);
    std::remove(path.c_str());
    return s;
}

Bytes slice(const Bytes& b, size_t from, size_t n) {
    // A range past the end gives an empty result, so a short file fails an EXPECT_EQ instead of
    // being read out of bounds. An EXPECT_NE would pass on it and needs a size check first.
    if (b.size() < from + n) return {};
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

class SaveDriver : public ::testing::Test {
protected:
    void TearDown() override {
        KrnTestReset();
        // TearDown runs after the test body has destroyed its bitmaps and hosts, so the kernel's
        // count must be back where it was when the fixture was built.
        EXPECT_EQ(KrnTestLiveAllocations(), liveAtStart);
        EXPECT_EQ(KrnTestOpenFiles(), 0);
    }
    int64_t liveAtStart = KrnTestLiveAllocations();
};

// The length 28 covers what follows it: signature 4, id 2, empty name 2, size 4 and data 16.
// Resolutions are 16.16 fixed point: 0x012C, 0 is 300 across and 0x48, 0 is 72 down. The 1s are
// the units. With the length field the section takes 32 bytes.
const Bytes kResources300x72 = {0,    0,    0, 28, '8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 16,
                                0x01, 0x2C, 0, 0,  0,   1,   0,   1,   0,    0x48, 0, 0, 0, 1, 0, 1};

struct DepthCase {
    const char* name;
    int32_t bpp;
    int32_t sourceBpp;
    int kind;  // 0 plain, 1 grey palette, 2 colour palette
    Bytes header;
};

// Header bytes of a 5 x 3 image.
Bytes headerOf(uint8_t channels, uint8_t depth, uint8_t mode, uint16_t colorModeLength) {
    // Numbers are big-endian. The first 26 bytes are the PSD header, height before width, and the
    // last 4 are the length of the colour-mode data, so 768 shows as 0, 0, 3, 0 and whatever
    // follows starts at offset 30.
    return {'8',
            'B',
            'P',
            'S',
            0,
            1,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            channels,
            0,
            0,
            0,
            3,
            0,
            0,
            0,
            5,
            0,
            depth,
            0,
            mode,
            0,
            0,
            static_cast<uint8_t>(colorModeLength >> 8),
            static_cast<uint8_t>(colorModeLength)};
}

TEST_F(SaveDriver, WritesEverySectionByteExactPerDepth) {
    const DepthCase cases[] = {
        {"bitmap", 1, 1, 0, headerOf(1, 1, 0, 0)},
        {"grey", 8, 8, 1, headerOf(1, 8, 1, 0)},
        {"indexed", 8, 8, 2, headerOf(1, 8, 2, 768)},
        {"rgb", 24, 24, 0, headerOf(3, 8, 3, 0)},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bitmap bm(5, 3, c.sourceBpp);
        fillPattern(bm, 3);
        // With white as entry 0 the stored bits already match the file's 1 = black, so the plane
        // check below can compare bytes unchanged.
        if (c.bpp == 1) bm.setPalette(savetest::whiteBlack());
        if (c.kind == 1) KrnSetGrayPalette(&bm.h);
        if (c.kind == 2) bm.setPalette(savetest::rampPalette(1));
        bm.h.xResolution = 300;
        bm.h.yResolution = 72;
        Host host;
        host.source = &bm.h;
        Saved s = save(host, c.bpp, c.name);
        ASSERT_EQ(s.rc, RC_SUCCESS);
        ASSERT_TRUE(s.decoded.ok) << s.decoded.error;
        EXPECT_EQ(slice(s.file, 0, 30), c.header);
        size_t at = 30;
        if (c.kind == 2) {
            Bytes pal;
            for (int part = 0; part < 3; ++part) {
                for (int k = 0; k < 256; ++k) {
                    const PaletteEntry& e = bm.h.palette[k];
                    // The file holds the palette as 256 reds, then 256 greens, then 256 blues, not
                    // as triplets.
                    pal.push_back(part == 0 ? e.red : part == 1 ? e.green : e.blue);
                }
            }
            EXPECT_EQ(slice(s.file, at, 768), pal);
            at += 768;
        }
        EXPECT_EQ(slice(s.file, at, 32), kResources300x72);
        at += 32;
        // Four zero bytes are the length of an empty layer section, and 0, 1 is the compression
        // code for run-length rows. The table of packed row sizes starts right after: at 30 + 32 +
        // 6 = 68, or at 836 when a 768-byte palette comes before.
        EXPECT_EQ(slice(s.file, at, 6), (Bytes{0, 0, 0, 0, 0, 1})) << "empty layers, compression 1";
        EXPECT_EQ(s.decoded.tablePos, at + 6);
        int32_t channels = c.bpp == 24 ? 3 : 1;
        EXPECT_EQ(s.decoded.sizes.size(), static_cast<size_t>(3 * channels));
        EXPECT_EQ(s.decoded.dataEnd, s.file.size());
        uint32_t p = savetest::planeRowOf(s.decoded);
        for (int ch = 0; ch < channels; ++ch) {
            for (int32_t y = 0; y < 3; ++y) {
                for (uint32_t x = 0; x < p; ++x) {
                    // Source pixels are interleaved and the file is planar: channel 1 of pixel 2
                    // comes from source byte 3 * 2 + 1 = 7.
                    uint8_t want = channels == 3 ? bm.row(y)[3 * x + ch] : bm.row(y)[x];
                    ASSERT_EQ(s.decoded.planes[ch][y * p + x], want) << ch << "," << y << "," << x;
                }
            }
        }
        EXPECT_EQ(host.prepareCalls, 1);
        EXPECT_EQ(host.releaseCalls, 1);
        EXPECT_TRUE(host.releaseSawPrepared);
        EXPECT_EQ(host.prepareBitsPerPixel, c.bpp);
        // An RGB row is asked for three times, once for each channel, so 3 rows make 9 callbacks.
        EXPECT_EQ(host.rowIndexes.size(), static_cast<size_t>(3 * channels));
    }
}

// Entry 0 black: the file's 1 = black needs every bit flipped.
TEST_F(SaveDriver, InvertsBitmapRowsWhenEntryZeroIsBlack) {
    for (bool blackFirst : {false, true}) {
        Bitmap bm(13, 4, 1);
        fillPattern(bm, 9);
        bm.setPalette(blackFirst ? savetest::blackWhite() : savetest::whiteBlack());
        Host host;
        host.source = &bm.h;
        Saved s = save(host, 1, "invert");
        ASSERT_EQ(s.rc, RC_SUCCESS);
        ASSERT_TRUE(s.decoded.ok);
        for (int32_t y = 0; y < 4; ++y) {
            // 13 pixels fill 2 bytes, and the inversion is expected on the whole second byte, its
            // 3 unused bits included: 0x0F becomes 0xF0.
            for (int x = 0; x < 2; ++x) {
                uint8_t v = bm.row(y)[x];
                EXPECT_EQ(s.decoded.planes[0][y * 2 + x], blackFirst ? uint8_t(~v) : v);
            }
        }
    }
}

TEST_F(SaveDriver, BottomUpSourceWritesLastStoredRowFirst) {
    Bitmap bm(6, 4, 24);
    fillPattern(bm, 1);
    bm.h.orientation = 4;
    Host host;
    host.source = &bm.h;
    Saved s = save(host, 24, "bottomup");
    ASSERT_EQ(s.rc, RC_SUCCESS);
    ASSERT_TRUE(s.decoded.ok);
    // One pass over the rows per channel, each from stored row 3 down to 0.
    EXPECT_EQ(host.rowIndexes, (std::vector<int32_t>{3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0}));
    for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(s.decoded.planes[1][y * 6], bm.row(3 - y)[1]);
}

// Bit 0x400 goes into the request's flags before the first row, only for a
// 24-bit source written at 24 bits; the copy given to prepare keeps the old.
TEST_F(SaveDriver, MarksRgbOrderOnlyForA24BitSource) {
    for (int32_t sourceBpp : {24, 8}) {
        SCOPED_TRACE(sourceBpp);
        Bitmap src(4, 2, sourceBpp);
        if (sourceBpp == 8) KrnSetGrayPalette(&src.h);
        // A 24-bit prepared bitmap is given for both sources, so the flag has to depend on the
        // source's own depth.
        Bitmap prepared(4, 2, 24);
        fillPattern(prepared, 2);
        Host host;
        host.source = &src.h;
        host.prepared = &prepared.h;
        std::string path = pxtest::tempPath("flags");
        SaveRequest r = host.request(path, 24);
        r.flags = 0x11;
        ASSERT_EQ(fltSave(&r), RC_SUCCESS);
        std::remove(path.c_str());
        int32_t want = sourceBpp == 24 ? 0x411 : 0x11;
        EXPECT_EQ(r.flags, want);
        EXPECT_EQ(host.prepareFlagsCopy, 0x11);
        EXPECT_EQ(host.rowIndexes, (std::vector<int32_t>{0, 1, 0, 1, 0, 1}));
        for (int32_t f : host.rowFlags) EXPECT_EQ(f, want);
    }
}

// Readers refuse a PSD file of width or height 0, so none is written.
TEST_F(SaveDriver, RefusesAnEmptyImageBeforeTheFileExists) {
    const std::pair<int32_t, int32_t> sizes[] = {{7, 0}, {0, 3}, {0, 0}};
    for (auto [w, h] : sizes) {
        Bitmap bm(w, h, 8);
        KrnSetGrayPalette(&bm.h);
        Host host;
        host.source = &bm.h;
        std::string path = pxtest::tempPath("empty");
        SaveRequest r = host.request(path, 8);
        EXPECT_EQ(fltSave(&r), RC_BAD_PARAMETER) << w << "x" << h;
        EXPECT_TRUE(host.rowIndexes.empty());
        // The host must still get its one release although nothing is written.
        EXPECT_EQ(host.releaseCalls, 1);
        EXPECT_FALSE(pxtest::fileExists(path));
    }
}

TEST_F(SaveDriver, RefusesOtherDepthsBeforeAnyCallback) {
    for (int32_t bpp : {0, 4, 16, 32, 48, -8}) {
        Bitmap bm(4, 4, 8);
        Host host;
        host.source = &bm.h;
        std::string path = pxtest::tempPath("depth");
        SaveRequest r = host.request(path, bpp);
        EXPECT_EQ(fltSave(&r), RC_BAD_BITS_PER_PIXEL) << bpp;
        // Neither count can be negative, so a sum of 0 proves that neither callback ran. No
        // release is owed here, unlike the refusals that come after prepare.
        EXPECT_EQ(host.prepareCalls + host.releaseCalls, 0);
        EXPECT_FALSE(pxtest::fileExists(path));
    }
}

TEST_F(SaveDriver, PrepareFailurePassesThrough) {
    // Results of 0 and below count as failures and reach the caller unchanged. Release is still
    // called once, even though the prepare before it failed.
    for (int32_t result : {0, -1, -4711}) {
        Bitmap bm(4, 4, 24);
        Host host;
        host.source = &bm.h;
        host.prepareResult = result;
        std::string path = pxtest::tempPath("prepare");
        SaveRequest r = host.request(path, 24);
        EXPECT_EQ(fltSave(&r), result);
        EXPECT_EQ(host.releaseCalls, 1);
        EXPECT_TRUE(host.rowIndexes.empty());
        EXPECT_FALSE(pxtest::fileExists(path));
    }
}

// A prepare result above 1 is still success.
TEST_F(SaveDriver, PrepareResultAboveOneSucceeds) {
    Bitmap bm(3, 2, 8);
    KrnSetGrayPalette(&bm.h);
    Host host;
    host.source = &bm.h;
    host.prepareResult = 7;
    EXPECT_EQ(save(host, 8, "prep7").rc, RC_SUCCESS);
}

TEST_F(SaveDriver, RowFailureOnThirdRowLeavesFileAsWritten) {
    Bitmap bm(9, 5, 24);
    fillPattern(bm, 4);
    Host host;
    host.source = &bm.h;
    // failRowCall counts from 0, so 2 is the third callback. That call is recorded as well, hence
    // the 3 row indexes below.
    host.failRowCall = 2;
    host.failRowValue = -321;
    Saved s = save(host, 24, "rowfail");
    EXPECT_EQ(s.rc, -321);
    EXPECT_EQ(host.rowIndexes.size(), 3u);
    EXPECT_EQ(host.releaseCalls, 1);
    // Header, resources, empty layers, compression, then rows 0 and 1 of red
    // with their two table entries.
    ASSERT_GE(s.file.size(), 68u + 30u);
    // The size table is 5 rows * 3 channels * 2 bytes = 30 bytes from offset 68. Its room is
    // filled with zeros before the rows, and sizes are entered as rows get written: the entries at
    // 68 and 70 are set, and the one at 72 is still 0.
    EXPECT_EQ(slice(s.file, 0, 4), (Bytes{'8', 'B', 'P', 'S'}));
    EXPECT_EQ(slice(s.file, 62, 6), (Bytes{0, 0, 0, 0, 0, 1}));
    EXPECT_NE(slice(s.file, 68, 2), (Bytes{0, 0}));
    EXPECT_NE(slice(s.file, 70, 2), (Bytes{0, 0}));
    EXPECT_EQ(slice(s.file, 72, 2), (Bytes{0, 0}));
}

TEST_F(SaveDriver, TruncatesALongerEarlierFile) {
    std::string path = pxtest::tempPath("truncate");
    pxtest::writeFile(path, Bytes(100000, 0xCC));
    Bitmap bm(10, 10, 8);
    KrnSetGrayPalette(&bm.h);
    fillPattern(bm, 5);
    Host host;
    host.source = &bm.h;
    SaveRequest r = host.request(path, 8);
    ASSERT_EQ(fltSave(&r), RC_SUCCESS);
    Bytes file = pxtest::readFile(path);
    std::remove(path.c_str());
    Decoded d = savetest::decodeFile(file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.dataEnd, file.size());
    // Ten rows of 10 bytes pack to about 11 bytes each at worst, so the file stays near 68 + 20 +
    // 110 = 198 bytes. A leftover tail of the old 100,000 bytes would break both size checks.
    EXPECT_LT(file.size(), 1000u);
}

// A version-1 side is at most 30,000 pixels: a longer image is written as
// version 2 (8-byte section lengths, 4-byte row sizes), up to 300,000.
TEST_F(SaveDriver, LongSidesMakeVersionTwoUpToItsLimit) {
    struct SideCase {
        int32_t bpp;
        int32_t width;
        int32_t height;
        int32_t rc;
        uint16_t version;
    };
    // The widths try each limit on both sides: 30000 and 30001, 300000 and 300001. A version of 0
    // goes with the refused sizes, where no file exists to read it from.
    const SideCase cases[] = {
        {8, 30000, 2, RC_SUCCESS, 1}, {8, 30001, 2, RC_SUCCESS, 2},        {24, 32512, 2, RC_SUCCESS, 2},
        {1, 30000, 2, RC_SUCCESS, 1}, {1, 300000, 2, RC_SUCCESS, 2},       {1, 300001, 2, RC_BAD_PARAMETER, 0},
        {8, 1, 30001, RC_SUCCESS, 2}, {8, 1, 300001, RC_BAD_PARAMETER, 0},
    };
    for (const SideCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bpp) + "/" + std::to_string(c.width) + "x" + std::to_string(c.height));
        Bitmap bm(c.width, c.height, c.bpp);
        if (c.bpp == 1) bm.setPalette(savetest::whiteBlack());
        if (c.bpp == 8) KrnSetGrayPalette(&bm.h);
        // Distinct neighbours: the all-literal worst case.
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < bm.h.bytesPerLine; ++x) bm.row(y)[x] = static_cast<uint8_t>(x & 1 ? 0x55 : x + y);
        }
        Host host;
        host.source = &bm.h;
        std::string path = pxtest::tempPath("wide");
        SaveRequest r = host.request(path, c.bpp);
        ASSERT_EQ(fltSave(&r), c.rc);
        EXPECT_EQ(host.releaseCalls, 1);
        EXPECT_EQ(pxtest::fileExists(path), c.rc == RC_SUCCESS);
        if (c.rc == RC_SUCCESS) {
            Decoded d = savetest::decodeFile(pxtest::readFile(path));
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.version, c.version);
            // The first channel: the packed bits (white first: as stored), the
            // grey bytes, or every third byte.
            const int32_t step = c.bpp == 24 ? 3 : 1;
            // The limit counts pixels, not bytes: a bitmap 300000 pixels wide has plane rows of
            // only 37500 bytes and is still the widest accepted.
            const int32_t planeRow = c.bpp == 1 ? (c.width + 7) / 8 : c.width;
            Bytes first;
            for (int32_t y = 0; y < c.height; ++y) {
                for (int32_t x = 0; x < planeRow; ++x) first.push_back(bm.row(y)[x * step]);
            }
            EXPECT_EQ(d.planes[0], first);
        } else {
            EXPECT_TRUE(host.rowIndexes.empty());
        }
        std::remove(path.c_str());
    }
}

// Host records that would make the filter read outside the row buffer or a
// missing palette: refused before the file is opened.
TEST_F(SaveDriver, RefusesPreparedRecordsItCannotRead) {
    struct Bad {
        const char* name;
        int32_t bpp;
        int32_t preparedBpp;
        int32_t bytesPerLine;  // 0: as the kernel set it
        bool nullPalette;
    };
    const Bad cases[] = {
        {"24-bit request, 8-bit prepared", 24, 8, 0, false},
        {"row shorter than width", 8, 8, 4, false},
        {"bitmap without palette", 1, 1, 0, true},
        {"indexed without palette", 8, 8, 0, true},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        Bitmap src(33, 2, c.bpp);
        Bitmap prepared(33, 2, c.preparedBpp);
        if (c.preparedBpp == 1) prepared.setPalette(savetest::whiteBlack());
        if (c.preparedBpp == 8) prepared.setPalette(savetest::rampPalette(2));
        // 33 grey pixels need 33 bytes, so a bytesPerLine of 4 would have rows read past their
        // end.
        if (c.bytesPerLine) prepared.h.bytesPerLine = c.bytesPerLine;
        Host host;
        host.source = &src.h;
        host.prepared = &prepared.h;
        host.nullPalette = c.nullPalette;
        std::string path = pxtest::tempPath("bad");
        SaveRequest r = host.request(path, c.bpp);
        EXPECT_EQ(fltSave(&r), RC_BAD_PARAMETER);
        EXPECT_EQ(host.releaseCalls, 1);
        EXPECT_FALSE(pxtest::fileExists(path));
        // Puts back the value computed for this width before prepared is destroyed; for the cases
        // that left it alone nothing changes.
        prepared.h.bytesPerLine = KrnBytesPerLine(33, c.preparedBpp);
    }
}

// The header and the size table follow the prepared bitmap; a request
// bitmap of another height must not put more or fewer rows than that.
TEST_F(SaveDriver, RowCountFollowsThePreparedHeight) {
    // One source is shorter and one taller than the 5 prepared rows. Both must give 5 * 3 = 15
    // callbacks.
    for (int32_t sourceHeight : {2, 9}) {
        Bitmap src(8, sourceHeight, 24);
        Bitmap prepared(8, 5, 24);
        fillPattern(prepared, 6);
        Host host;
        host.source = &src.h;
        host.prepared = &prepared.h;
        Saved s = save(host, 24, "height");
        ASSERT_EQ(s.rc, RC_SUCCESS);
        ASSERT_TRUE(s.decoded.ok) << s.decoded.error;
        EXPECT_EQ(s.decoded.height, 5u);
        EXPECT_EQ(s.decoded.dataEnd, s.file.size());
        EXPECT_EQ(host.rowIndexes.size(), 15u);
        // Blue of pixel 1 in the last row: plane offset 4 * 8 + 1 = 33, source byte 3 * 1 + 2 = 5.
        EXPECT_EQ(s.decoded.planes[2][4 * 8 + 1], prepared.row(4)[5]);
    }
}

// Writes are buffered by the kernel: a disk that refuses them shows only when
// the file is closed, and that must fail the save.
TEST_F(SaveDriver, FailedFlushOnCloseFailsTheSave) {
    // On Linux this device opens normally and refuses the data with a disk-full error, so creation
    // succeeds and the save fails later. Where the device does not exist the test is skipped.
    if (!pxtest::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Bitmap bm(40, 30, 24);
    fillPattern(bm, 8);
    Host host;
    host.source = &bm.h;
    SaveRequest r = host.request("/dev/full", 24);
    EXPECT_EQ(fltSave(&r), RC_WRITE_FAILED);
    EXPECT_EQ(host.releaseCalls, 1);
}

TEST_F(SaveDriver, UncreatableFileFails) {
    Bitmap bm(3, 3, 24);
    Host host;
    host.source = &bm.h;
    SaveRequest r = host.request("/nonexistent-dir/x.psd", 24);
    EXPECT_EQ(fltSave(&r), RC_CREATE_FAILED);
    EXPECT_EQ(host.releaseCalls, 1);
}

}  // namespace
