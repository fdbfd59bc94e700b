// The composite row source: every coding in both versions gives the stored
// planes back row by row, and the blocks it finds for the workers give the
// same rows, and fail at the same row with the same result, as reading
// them one at a time does.
#include <gtest/gtest.h>

#include <px/kernel.h>
#include <px/results.h>

#include <string>
#include <vector>

#include "load/composite_rows.h"
#include "psd/sections.h"
#include "psd/stream.h"
#include "psd_builder.h"

namespace {

using pxtest::Bytes;

constexpr uint32_t kRows = 150;  // more than one block of rows
constexpr uint32_t kColumns = 37;
constexpr int32_t kPlanes = 3;

std::vector<Bytes> planesOf(uint32_t rows, uint32_t columns) {
    std::vector<Bytes> planes(kPlanes, Bytes(size_t{rows} * columns));
    for (int32_t c = 0; c < kPlanes; ++c)
        for (size_t i = 0; i < planes[c].size(); ++i)
            // Runs and literals both: rows of a few repeated values.
            planes[c][i] = static_cast<uint8_t>((i / 5) * (c + 3) + (i % 7 == 0 ? i : 0));
    return planes;
}

Bytes buildFile(uint16_t compression, uint16_t version, const std::vector<Bytes>& planes) {
    pxtest::PsdBuilder b;
    b.version = version;
    b.channels = kPlanes;
    b.rows = kRows;
    b.columns = kColumns;
    if (compression == 0) b.rawPlanes(planes);
    if (compression == 1) b.rlePlanes(planes);
    if (compression >= 2) {
        Bytes all;
        for (const Bytes& p : planes) all.insert(all.end(), p.begin(), p.end());
        b.compression = compression;
        b.imageData = pxtest::zipRows(all, kColumns, compression == 3 ? 8 : 0);
    }
    return b.build();
}

// Every row of every plane, plane after plane, and the first failure.
struct Read {
    int32_t rc = RC_SUCCESS;
    Bytes rows;
};

class OpenFile {
public:
    explicit OpenFile(const Bytes& bytes) : temp_(bytes, "psd") {
        handle_ = KrnOpenFile(temp_.path().c_str(), KRN_O_RDONLY, KRN_S_IREAD);
    }
    ~OpenFile() { KrnCloseFile(handle_); }
    int32_t handle() const { return handle_; }
    const std::string& path() const { return temp_.path(); }

    int32_t open(pxpsd::CompositeRows& rows) const {
        // The image data are found from the file's start, the header's
        // version taken there.
        pxpsd::FileReader in(handle_, pxpsd::kVersion);
        pxpsd::ImageData data;
        if (in.seek(0) != 0) return RC_READ_FAILED;
        if (int32_t rc = pxpsd::locateImageData(in, data); rc != RC_SUCCESS) return rc;
        return rows.open(pxpsd::RowSource(handle_, data), kPlanes);
    }

private:
    pxtest::TempFile temp_;
    int32_t handle_ = -1;
};

// Rows in the order the loads ask for them: row by row, each plane's row.
Read readSerially(const OpenFile& file) {
    Read out;
    pxpsd::CompositeRows rows;
    out.rc = file.open(rows);
    Bytes row(kColumns);
    for (uint32_t r = 0; r < kRows && out.rc == RC_SUCCESS; ++r)
        for (int32_t c = 0; c < kPlanes && out.rc == RC_SUCCESS; ++c) {
            out.rc = rows.read(c, r, row.data(), 1);
            if (out.rc == RC_SUCCESS) out.rows.insert(out.rows.end(), row.begin(), row.end());
        }
    if (out.rc == RC_SUCCESS) out.rc = rows.finish();
    return out;
}

// The same through blocks, found in order and fetched with a second handle.
Read readInBlocks(const OpenFile& file, int32_t blockRows) {
    Read out;
    pxpsd::CompositeRows rows;
    out.rc = file.open(rows);
    if (out.rc == RC_SUCCESS) out.rc = rows.prepareBlocks();
    if (out.rc != RC_SUCCESS) return out;
    EXPECT_TRUE(rows.takesBlocks(kPlanes));
    pxpsd::RowBlock block;
    EXPECT_TRUE(block.allocate(rows, blockRows, kPlanes, true));
    const int32_t worker = KrnOpenFile(file.path().c_str(), KRN_O_RDONLY, KRN_S_IREAD);
    pxpsd::FileReader in(worker, rows.source().version);
    Bytes row(kColumns);
    bool more = true;
    for (uint32_t first = 0; first < kRows && more && out.rc == RC_SUCCESS; first += blockRows) {
        more = rows.findBlock(block, first, static_cast<int32_t>(std::min<uint32_t>(blockRows, kRows - first)));
        out.rc = block.fetch(in);
        for (int32_t r = 0; r < block.rowCount() && out.rc == RC_SUCCESS; ++r)
            for (int32_t c = 0; c < kPlanes && out.rc == RC_SUCCESS; ++c) {
                // Views and placed reads alike.
                const uint8_t* view = nullptr;
                if (c == 1) {
                    out.rc = block.view(c, r, view);
                } else {
                    out.rc = block.read(c, r, row.data(), 1);
                    view = row.data();
                }
                if (out.rc == RC_SUCCESS) out.rows.insert(out.rows.end(), view, view + kColumns);
            }
    }
    KrnCloseFile(worker);
    return out;
}

Bytes interleavedRows(const std::vector<Bytes>& planes) {
    Bytes out;
    for (uint32_t r = 0; r < kRows; ++r)
        for (const Bytes& p : planes) out.insert(out.end(), p.begin() + r * kColumns, p.begin() + (r + 1) * kColumns);
    return out;
}

struct Coding {
    const char* name;
    uint16_t compression;
    uint16_t version;
};

class CompositeRowsCoding : public testing::TestWithParam<Coding> {};

TEST_P(CompositeRowsCoding, GivesTheStoredRowsBack) {
    const auto planes = planesOf(kRows, kColumns);
    OpenFile file(buildFile(GetParam().compression, GetParam().version, planes));
    const Read serial = readSerially(file);
    ASSERT_EQ(serial.rc, RC_SUCCESS);
    EXPECT_EQ(serial.rows, interleavedRows(planes));
    if (GetParam().compression >= 2) return;  // ZIP rows are the caller's thread's only
    const Read blocks = readInBlocks(file, 64);
    ASSERT_EQ(blocks.rc, RC_SUCCESS);
    EXPECT_EQ(blocks.rows, serial.rows);
}

// A file cut anywhere in its image data: the blocks deliver exactly the
// rows reading one at a time delivers, and end with the same result.
// ZIP rows are the caller's thread's only: no blocks.
class CompositeRowsBlockCoding : public CompositeRowsCoding {};

TEST_P(CompositeRowsBlockCoding, BlocksFailWhereSerialReadingFails) {
    const auto planes = planesOf(kRows, kColumns);
    const Bytes whole = buildFile(GetParam().compression, GetParam().version, planes);
    const size_t dataEnd = whole.size();
    for (size_t cut : {dataEnd - 1, dataEnd - 100, dataEnd - 2000, dataEnd - 5000, dataEnd - 9000}) {
        OpenFile file(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        const Read serial = readSerially(file);
        const Read blocks = readInBlocks(file, 16);
        EXPECT_NE(serial.rc, RC_SUCCESS) << cut;
        EXPECT_EQ(blocks.rc, serial.rc) << cut;
        EXPECT_EQ(blocks.rows, serial.rows) << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, CompositeRowsCoding,
                         testing::Values(Coding{"raw", 0, 1}, Coding{"rawV2", 0, 2}, Coding{"runs", 1, 1},
                                         Coding{"runsV2", 1, 2}, Coding{"zip", 2, 1}, Coding{"zipV2", 2, 2},
                                         Coding{"zipPredicted", 3, 1}, Coding{"zipPredictedV2", 3, 2}),
                         [](const testing::TestParamInfo<Coding>& tested) { return std::string(tested.param.name); });
INSTANTIATE_TEST_SUITE_P(Codings, CompositeRowsBlockCoding,
                         testing::Values(Coding{"raw", 0, 1}, Coding{"rawV2", 0, 2}, Coding{"runs", 1, 1},
                                         Coding{"runsV2", 1, 2}),
                         [](const testing::TestParamInfo<Coding>& tested) { return std::string(tested.param.name); });

// A row byte count larger than any coding of the row: the block stops
// finding rows after it, and both ways fail there with RC_BAD_FORMAT.
TEST(CompositeRowsBlocks, AnOversizedRowCountEndsBothWaysAlike) {
    const auto planes = planesOf(kRows, kColumns);
    Bytes bytes = buildFile(1, 1, planes);
    pxpsd::ImageData data;
    {
        OpenFile probe(bytes);
        pxpsd::FileReader in(probe.handle(), pxpsd::kVersion);  // at the header
        ASSERT_EQ(pxpsd::locateImageData(in, data), RC_SUCCESS);
    }
    // Plane 2's count of row 40.
    const size_t at = static_cast<size_t>(data.dataStart) + 2 * (2 * kRows) + 2 * 40;
    bytes[at] = 0xFF;
    bytes[at + 1] = 0xFF;
    OpenFile file(bytes);
    const Read serial = readSerially(file);
    const Read blocks = readInBlocks(file, 16);
    EXPECT_EQ(serial.rc, RC_BAD_FORMAT);
    EXPECT_EQ(blocks.rc, serial.rc);
    EXPECT_EQ(blocks.rows, serial.rows);
    EXPECT_EQ(serial.rows.size(), (40 * kPlanes + 2) * size_t{kColumns});
}

TEST(CompositeRowsOpen, RefusesMorePlanesThanStored) {
    OpenFile file(buildFile(0, 1, planesOf(kRows, kColumns)));
    pxpsd::FileReader in(file.handle(), pxpsd::kVersion);  // at the header
    pxpsd::ImageData data;
    ASSERT_EQ(pxpsd::locateImageData(in, data), RC_SUCCESS);
    pxpsd::CompositeRows rows;
    EXPECT_EQ(rows.open(pxpsd::RowSource(file.handle(), data), kPlanes + 1), RC_BAD_FORMAT);
    EXPECT_EQ(rows.open(pxpsd::RowSource(file.handle(), data), -1), RC_BAD_FORMAT);
}

}  // namespace
