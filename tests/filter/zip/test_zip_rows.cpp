// ZIP-coded data a row at a time: prediction at every depth, and streams
// that are too long, too short, corrupt or followed by garbage.
#include <gtest/gtest.h>

#include <px/kernel.h>
#include <px/results.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "temp_files.h"
#include "zip/zip_rows.h"

namespace {

using pxtest::Bytes;

Bytes deflateBytes(const Bytes& raw) {
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), raw.size(), 6), Z_OK);
    out.resize(size);
    return out;
}

// Opens `stored` (with a 3-byte prefix before the stream) and reads `rows`
// rows; returns the first failure, or finish()'s result.
struct Decoded {
    int32_t rc = RC_SUCCESS;
    Bytes rows;
};

Decoded decode(const Bytes& stream, uint64_t rowBytes, uint32_t rows, int32_t bits, bool prediction,
               int64_t lengthAdjust = 0) {
    Bytes file(3 + stream.size(), 0xEE);
    std::copy(stream.begin(), stream.end(), file.begin() + 3);
    pxtest::TempFile temp(file, "zip");
    Decoded d;
    const int32_t handle = KrnOpenFile(temp.path().c_str(), KRN_O_RDONLY, KRN_S_IREAD);
    EXPECT_GE(handle, 0);
    pxpsd::ZipRows reader;
    d.rc = reader.open(handle, 3, static_cast<int64_t>(stream.size()) + lengthAdjust, rowBytes, rows, bits, prediction,
                       pxpsd::kVersion);
    Bytes row(rowBytes);
    for (uint32_t y = 0; y < rows && d.rc == RC_SUCCESS; ++y) {
        d.rc = reader.readRow(row.data());
        if (d.rc == RC_SUCCESS) d.rows.insert(d.rows.end(), row.begin(), row.end());
    }
    if (d.rc == RC_SUCCESS) d.rc = reader.finish();
    KrnCloseFile(handle);
    return d;
}

TEST(ZipRows, PlainStreamComesBackAsStored) {
    Bytes raw(3 * 10);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
    Decoded d = decode(deflateBytes(raw), 10, 3, 8, false);
    ASSERT_EQ(d.rc, RC_SUCCESS);
    EXPECT_EQ(d.rows, raw);
}

TEST(ZipRows, PredictionIsUndonePerRowAtEachDepth) {
    struct Case {
        const char* what;
        int32_t bits;
        Bytes stored;    // one row as the file keeps it before deflate
        Bytes expected;  // the row as samples, big-endian
    };
    const Case cases[] = {
        {"8-bit deltas wrap", 8, {200, 100, 1, 0}, {200, 44, 45, 45}},
        {"16-bit big-endian deltas, carry into the high byte",
         16,
         {0x00, 0xFF, 0x00, 0x01, 0xFF, 0xFF},
         {0x00, 0xFF, 0x01, 0x00, 0x00, 0xFF}},
        // Two floats 1.0f (3F800000) and 0.5f (3F000000): byte planes
        // 3F 3F | 80 00 | 00 00 | 00 00, one delta over the whole row.
        {"32-bit byte planes with one running delta",
         32,
         {0x3F, 0x00, 0x41, 0x80, 0x00, 0x00, 0x00, 0x00},
         {0x3F, 0x80, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes twoRows = c.stored;
        twoRows.insert(twoRows.end(), c.stored.begin(), c.stored.end());
        Decoded d = decode(deflateBytes(twoRows), c.stored.size(), 2, c.bits, true);
        ASSERT_EQ(d.rc, RC_SUCCESS) << c.what;
        Bytes expected = c.expected;
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(d.rows, expected) << c.what;
    }
}

TEST(ZipRows, BadStreamsAreBadFormat) {
    const Bytes raw(40, 9);
    const Bytes good = deflateBytes(raw);
    Bytes corrupt = good;
    corrupt[good.size() / 2] ^= 0x55;
    Bytes lyingWindow = good;
    lyingWindow[0] = 0x88;  // window of 2^16: more than zlib allows
    lyingWindow[1] = static_cast<uint8_t>(31 - (0x88 * 256) % 31);
    Bytes trailing = good;
    trailing.push_back(0);
    struct Case {
        const char* what;
        Bytes stream;
        uint32_t rows;
        int64_t lengthAdjust;
    };
    const Case cases[] = {
        {"inflates past the rectangle", good, 3, 0},
        {"ends before the rectangle is full", good, 5, 0},
        {"corrupt deflate data", corrupt, 4, 0},
        {"zlib header with a window past the limit", lyingWindow, 4, 0},
        {"trailing garbage after the stream", trailing, 4, 0},
        {"stored length cuts the stream short", good, 4, -4},
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.stream, 10, c.rows, 8, false, c.lengthAdjust);
        EXPECT_EQ(d.rc, RC_BAD_FORMAT) << c.what;
    }
}

// Rows are inflated a block of about 128 KiB at a time: rows of 50,006
// bytes come two to a block, and each is still its own, with its predictor
// undone (many samples at a time, then the odd ones at the end); a stream
// one row short fails in the last block.
TEST(ZipRows, RowsAcrossSeveralBlocks) {
    const uint64_t rowBytes = 50006;
    const uint32_t rows = 7;
    for (int32_t bits : {8, 16}) {
        SCOPED_TRACE(bits);
        const size_t sampleBytes = static_cast<size_t>(bits / 8), width = rowBytes / sampleBytes;
        std::vector<uint32_t> values(width * rows);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(i * 40503u + (i / 9000) * 7);
        Bytes samples, stored;
        for (size_t i = 0; i < values.size(); ++i) {
            const uint32_t before = i % width == 0 ? 0 : values[i - 1];
            const uint32_t delta = values[i] - before;
            for (size_t k = sampleBytes; k-- > 0;) {
                samples.push_back(static_cast<uint8_t>(values[i] >> (8 * k)));
                stored.push_back(static_cast<uint8_t>(delta >> (8 * k)));
            }
        }
        Decoded d = decode(deflateBytes(stored), rowBytes, rows, bits, true);
        ASSERT_EQ(d.rc, RC_SUCCESS);
        EXPECT_TRUE(d.rows == samples);
        const Bytes short_(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(rowBytes));
        EXPECT_EQ(decode(deflateBytes(short_), rowBytes, rows, bits, true).rc, RC_BAD_FORMAT);
    }
}

TEST(ZipRows, SkippedRowsAreInflatedButNotHandedOut) {
    Bytes raw(4 * 6);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
    const Bytes stream = deflateBytes(raw);
    pxtest::TempFile temp(stream, "zip");
    const int32_t handle = KrnOpenFile(temp.path().c_str(), KRN_O_RDONLY, KRN_S_IREAD);
    pxpsd::ZipRows reader;
    ASSERT_EQ(reader.open(handle, 0, static_cast<int64_t>(stream.size()), 6, 4, 8, false, pxpsd::kVersion), RC_SUCCESS);
    ASSERT_EQ(reader.skipRows(2), RC_SUCCESS);
    Bytes row(6);
    ASSERT_EQ(reader.readRow(row.data()), RC_SUCCESS);
    EXPECT_EQ(row, Bytes(raw.begin() + 12, raw.begin() + 18));
    KrnCloseFile(handle);
}

// A header may claim billions of rows of no bytes (a width of 0): skipping
// them inflates nothing and must not take a call per row.
TEST(ZipRows, SkippingRowsOfNoBytesIsImmediate) {
    const Bytes stream = deflateBytes(Bytes());
    pxtest::TempFile temp(stream, "zip");
    const int32_t handle = KrnOpenFile(temp.path().c_str(), KRN_O_RDONLY, KRN_S_IREAD);
    pxpsd::ZipRows reader;
    const uint32_t rows = 0xFFFFFFF0u;
    ASSERT_EQ(reader.open(handle, 0, static_cast<int64_t>(stream.size()), 0, rows, 8, false, pxpsd::kVersion),
              RC_SUCCESS);
    ASSERT_EQ(reader.skipRows(rows - 1), RC_SUCCESS);
    EXPECT_EQ(reader.rowsRead(), rows - 1);
    EXPECT_EQ(reader.skipRows(2), RC_BAD_PARAMETER);
    Bytes row(1);
    EXPECT_EQ(reader.readRow(row.data()), RC_SUCCESS);
    EXPECT_EQ(reader.finish(), RC_SUCCESS);
    KrnCloseFile(handle);
}

}  // namespace
