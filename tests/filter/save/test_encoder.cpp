// Row packing and the placing of packed rows in a size table.
#include <gtest/gtest.h>

#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <random>

#include "psd/packbits.h"
#include "psd/stream.h"
#include "save/encoder.h"
#include "save_host.h"

namespace {

using pxtest::Bytes;

// Packs one row and gives back just the bytes packRow says it wrote. The extra byte keeps the
// buffer from being empty for an empty row, and twice the row's size is more room than the bound
// needs: a row of 128 bytes gets 257, and its bound is 130.
Bytes pack(const Bytes& row) {
    Bytes out(2 * row.size() + 1, 0xEE);
    int32_t n = pxpsd::packRow(row.data(), static_cast<int32_t>(row.size()), out.data());
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes repeat(size_t n, uint8_t b) { return Bytes(n, b); }

// Even places hold 0x80 to 0x84 and odd places 0x10 to 0x16, so neighbours always differ and no
// run can form: the row starts 0x80, 0x11, 0x82, 0x13. None of these values is 9 or 0x5C, so a run
// set beside such a row keeps its length.
Bytes distinct(size_t n) {
    Bytes v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(k % 2 ? 0x10 + k % 7 : 0x80 + k % 5);
    return v;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes v;
    for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct PackCase {
    const char* name;
    Bytes row;
    Bytes packed;
};

TEST(PackRow, PacksRowsByteExact) {
    const uint8_t b = 0x5C;
    Bytes d300 = distinct(300);
    Bytes d20 = distinct(20);
    Bytes d30 = distinct(30);
    // A header h below 128 is followed by h + 1 literal bytes; one above 128 repeats the next byte
    // 257 - h times, so 0xFD means four. Both kinds stop at 127 bytes: 200 equal bytes become runs
    // of 127 and 73 (0x82, 0xB8), and 300 distinct ones become literals of 127, 127 and 46. One or
    // two equal bytes left over are written as literals.
    const PackCase cases[] = {
        {"mixed", {1, 2, 2, 3, 3, 3, 3, 4, 5, 5}, {0x02, 1, 2, 2, 0xFD, 3, 0x02, 4, 5, 5}},
        {"pair stays literal", {0x41, 0x41, 0x41, 0x41, 0x42, 0x42}, {0xFD, 0x41, 0x01, 0x42, 0x42}},
        {"three equal", {7, 7, 7}, {0xFE, 7}},
        {"127 equal", repeat(127, b), {0x82, b}},
        {"128 equal", repeat(128, b), {0x82, b, 0x00, b}},
        {"129 equal", repeat(129, b), {0x82, b, 0x01, b, b}},
        {"200 equal", repeat(200, b), {0x82, b, 0xB8, b}},
        {"300 distinct", d300,
         cat({{0x7E},
              Bytes(d300.begin(), d300.begin() + 127),
              {0x7E},
              Bytes(d300.begin() + 127, d300.begin() + 254),
              {0x2D},
              Bytes(d300.begin() + 254, d300.end())})},
        {"one byte", {b}, {0x00, b}},
        {"empty", {}, {}},
        {"literal closed by a run", {1, 2, 9, 9, 9}, {0x01, 1, 2, 0xFE, 9}},
        // Runs found or ended inside a longer stretch, away from the row's
        // first and last bytes.
        {"run in the middle of literals", cat({d20, {9, 9, 9}, d20}), cat({{0x13}, d20, {0xFE, 9}, {0x13}, d20})},
        {"run ended by a literal", cat({repeat(20, b), d30}), cat({{0xED, b}, {0x1D}, d30})},
    };
    for (const PackCase& c : cases) EXPECT_EQ(pack(c.row), c.packed) << c.name;
}

// Unpacking what was packed gives the row back, the packed size stays within
// the bound, and no forbidden header is ever written.
TEST(PackRow, RoundTripsRandomRows) {
    // The fixed seed gives the same rows on each run, so a trial number in a failure message can
    // be reproduced.
    std::mt19937 rng(20261222);
    for (int trial = 0; trial < 3000; ++trial) {
        size_t n = rng() % (trial < 2000 ? 400 : 5000);
        Bytes row;
        while (row.size() < n) {
            // About one stretch in four is 0 to 399 bytes long, the others 1 to 3, which mixes
            // long runs with literals and pairs. A stretch of 0 adds nothing and the loop simply
            // draws again.
            size_t run = rng() % 4 == 0 ? rng() % 400 : 1 + rng() % 3;
            // Every third trial draws from two values only, so neighbouring stretches often join
            // into one longer run.
            uint8_t v = static_cast<uint8_t>(rng() % (trial % 3 == 0 ? 2 : 256));
            row.insert(row.end(), std::min(run, n - row.size()), v);
        }
        Bytes packed = pack(row);
        ASSERT_LE(static_cast<int64_t>(packed.size()), pxpsd::packedRowBound(static_cast<int64_t>(n)));
        Bytes back(n, 0xA5);
        ASSERT_EQ(pxpsd::unpackRow(packed.data(), packed.size(), back.data(), 1, n), n);
        ASSERT_EQ(back, row) << "trial " << trial;
        for (size_t at = 0; at < packed.size();) {
            uint8_t h = packed[at];
            // These headers would mean a literal of 128 bytes (127), no data at all (128), a run
            // of 128 (129) and a run of two (255).
            ASSERT_TRUE(h != 127 && h != 128 && h != 129 && h != 255) << "header " << int(h);
            // A literal takes its header and h + 1 bytes, a run its header and one byte. Header
            // 0x02 therefore moves on by 4.
            at += h < 128 ? h + 2u : 2u;
        }
    }
}

// The bound is the row plus one header for each started group of 127 bytes: 128 bytes need two
// headers, giving 130. The last two cases lie on either side of 32767, the largest signed 16-bit
// number.
TEST(PackRow, WorstCaseBound) {
    EXPECT_EQ(pxpsd::packedRowBound(0), 0);
    EXPECT_EQ(pxpsd::packedRowBound(127), 128);
    EXPECT_EQ(pxpsd::packedRowBound(128), 130);
    EXPECT_EQ(pxpsd::packedRowBound(32511), 32767);
    EXPECT_EQ(pxpsd::packedRowBound(32512), 32768);
}

class PlacedRows : public ::testing::Test {
protected:
    void SetUp() override {
        path = pxtest::tempPath("rows");
        file = KrnOpenFile(path.c_str(), KRN_O_CREAT | KRN_O_RDWR | KRN_O_TRUNC, KRN_S_IWRITE);
        ASSERT_GE(file, 0);
    }
    void TearDown() override {
        if (file >= 0) KrnCloseFile(file);
        KrnTestReset();
        std::remove(path.c_str());
    }
    // Closes the file before reading it, and sets the handle to -1 so that TearDown does not close
    // it again. Writers on this file cannot be used afterwards, so tests call this last.
    Bytes contents() {
        KrnCloseFile(file);
        file = -1;
        return pxtest::readFile(path);
    }
    std::string path;
    int32_t file = -1;
};

// Three rows after a 10-byte prefix: sizes at Q, Q+2, Q+4, rows from Q+6.
TEST_F(PlacedRows, FillsTheTableEntryByEntry) {
    pxpsd::FileWriter out(file);
    ASSERT_EQ(out.writeZeros(10), RC_SUCCESS);
    const int64_t q = 10;
    int64_t tablePos = q, dataPos = q + 6;
    const Bytes rows[] = {{1, 2, 3}, Bytes(50, 9), {}};
    Bytes expectedData;
    for (const Bytes& r : rows) {
        Bytes packed = pack(r);
        ASSERT_EQ(pxpsd::writePackedRow(out, packed.data(), static_cast<int32_t>(packed.size()), tablePos, dataPos),
                  RC_SUCCESS);
        expectedData.insert(expectedData.end(), packed.begin(), packed.end());
    }
    EXPECT_EQ(tablePos, q + 6);
    EXPECT_EQ(dataPos, q + 6 + static_cast<int64_t>(expectedData.size()));
    // The size entry is written after the row's bytes, so the writer ends behind the third entry,
    // at 16, and not at the end of the data.
    EXPECT_EQ(out.tell(), q + 6);
    Bytes f = contents();
    ASSERT_EQ(f.size(), static_cast<size_t>(q + 6) + expectedData.size());
    EXPECT_EQ(Bytes(f.begin() + q, f.begin() + q + 6), (Bytes{0, 4, 0, 2, 0, 0}));
    EXPECT_EQ(Bytes(f.begin() + q + 6, f.end()), expectedData);
}

TEST_F(PlacedRows, LayerFormKeepsTotals) {
    pxpsd::FileWriter out(file);
    // Each row packs to 4 bytes, so two rows take dataPos from 4 to 12. The section total starts
    // at 100 to show that sizes are added to it, not stored over it.
    int64_t tablePos = 0, dataPos = 4, section = 100, channel = 0;
    Bytes row = {4, 4, 4, 4, 1};
    ASSERT_EQ(pxpsd::encodeLayerRow(out, row.data(), 5, tablePos, dataPos, section, channel), RC_SUCCESS);
    ASSERT_EQ(pxpsd::encodeLayerRow(out, row.data(), 5, tablePos, dataPos, section, channel), RC_SUCCESS);
    EXPECT_EQ(channel, 8);
    EXPECT_EQ(section, 108);
    EXPECT_EQ(dataPos, 12);
    EXPECT_EQ(KrnTestLiveAllocations(), 0);
    EXPECT_EQ(contents(), (Bytes{0, 4, 0, 4, 0xFD, 4, 0, 1, 0xFD, 4, 0, 1}));
}

// The failure table of the row writer: what each fault leaves in place.
TEST_F(PlacedRows, FailuresLeavePositionsAsDocumented) {
    pxpsd::FileWriter out(file);
    Bytes row = {1, 2, 3};
    struct Fault {
        KrnTestOp op;
        int64_t nth;
        int32_t rc;
        int64_t dataAdvance;
        int64_t totalAdvance;
    };
    // The row packs to 4 bytes. The first seek and write place these bytes, the second pair their
    // table entry, so a fault in the second pair comes after the data position and both totals
    // have moved by 4.
    const Fault faults[] = {
        {KRN_TEST_ALLOC, 1, RC_NO_MEMORY, 0, 0},    {KRN_TEST_WRITE, 1, RC_WRITE_FAILED, 0, 0},
        {KRN_TEST_WRITE, 2, RC_WRITE_FAILED, 4, 4}, {KRN_TEST_SEEK, 1, RC_WRITE_FAILED, 0, 0},
        {KRN_TEST_SEEK, 2, RC_WRITE_FAILED, 4, 4},
    };
    for (const Fault& f : faults) {
        int64_t tablePos = 0, dataPos = 2, section = 0, channel = 0;
        int64_t live = KrnTestLiveAllocations();
        // Cleared right before arming, so that nth counts from the start of this encodeLayerRow
        // call and not from earlier rounds.
        KrnTestReset();
        KrnTestFailAt(f.op, f.nth, 0);
        EXPECT_EQ(pxpsd::encodeLayerRow(out, row.data(), 3, tablePos, dataPos, section, channel), f.rc);
        KrnTestReset();
        EXPECT_EQ(dataPos, 2 + f.dataAdvance) << f.op << "/" << f.nth;
        EXPECT_EQ(section, f.totalAdvance);
        EXPECT_EQ(channel, f.totalAdvance);
        EXPECT_EQ(KrnTestLiveAllocations(), live);
    }
}

}  // namespace
