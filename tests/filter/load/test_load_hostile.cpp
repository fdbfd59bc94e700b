// Hostile files (tests/hostile, each named for its fault): every load ends
// with a result code, inside its buffers, with nothing left allocated or
// open, whatever target form it is given.
#include <gtest/gtest.h>
#include <px/kernel_testing.h>

#include "corpus.h"
#include "load_host.h"

using namespace pxtest;

namespace {

// The name is appended as it stands, so it must include the extension and be relative to the
// hostile folder.
std::string hostile(const std::string& name) { return std::string(PXTEST_SOURCE_DIR) + "/hostile/" + name; }

// The expected result belongs to the file and target together. load-columns-2gib.psd is listed
// twice: RC_NO_MEMORY at a target 0x7fffffff wide, RC_BAD_BITS_PER_PIXEL at one 64 wide.
struct HostileCase {
    const char* file;
    BitmapHandle target;
    int32_t result;
};

class HostileLoad : public testing::TestWithParam<HostileCase> {};

// The leak check is set up before the load so that it spans everything the load takes. Both checks
// are EXPECTs, so a wrong result does not keep a leak from being reported as well.
TEST_P(HostileLoad, EndsWithItsResult) {
    const HostileCase& c = GetParam();
    LeakCheck leaks;
    LoadOutcome out = runLoad(hostile(c.file), c.target);
    EXPECT_EQ(out.result, c.result);
    EXPECT_TRUE(leaks.clean()) << leaks.report();
}

// Shared by the cases that need no form of their own: 4 by 4 pixels at 24 bits, so 12 bytes of
// samples to a row.
const BitmapHandle kRgb = makeTarget(4, 4, 24);

// Each case pins one exact result, not just a failure. Input that runs out is expected as
// RC_READ_FAILED, while row data that contradict themselves give RC_BAD_FORMAT. Some odd headers,
// such as zero channels or zero depth, must still load with RC_SUCCESS, so a stricter header check
// would show up here.
INSTANTIATE_TEST_SUITE_P(
    Files, HostileLoad,
    testing::Values(HostileCase{"load-empty.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-truncated-header.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-truncated-in-sections.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-no-image-data.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-truncated-in-planes.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-truncated-in-rle-table.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-truncated-in-rle-rows.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-rle-rowcount-0.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"load-rle-rowcount-65535.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"load-rle-row-ends-early.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"load-rle-literal-past-count.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"load-rle-replicate-without-value.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"load-rle-16bit-row-short.psd", makeTarget(4, 4, 48), RC_BAD_FORMAT},
                    HostileCase{"load-rle-sum-past-end.psd", makeTarget(40000, 2, 24), RC_READ_FAILED},
                    HostileCase{"load-channels-0.psd", kRgb, RC_SUCCESS},
                    HostileCase{"load-channels-negative.psd", kRgb, RC_SUCCESS},
                    HostileCase{"load-channels-56.psd", makeTarget(4, 4, 32), RC_READ_FAILED},
                    HostileCase{"load-channels-56-rle.psd", makeTarget(4, 4, 32), RC_READ_FAILED},
                    HostileCase{"load-colormode-length-past-end.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-colormode-length-over-2gib.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-resources-length-past-end.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-layer-length-over-2gib.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-indexed-palette-past-end.psd", makeTarget(4, 4, 8), RC_READ_FAILED},
                    HostileCase{"load-columns-2gib.psd", rawTarget(0x7fffffff, 1, 8, 0x7fffffff), RC_NO_MEMORY},
                    HostileCase{"load-columns-2gib.psd", makeTarget(64, 1, 8), RC_BAD_BITS_PER_PIXEL},
                    HostileCase{"load-rows-2gib.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-rows-2gib-rle.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-columns-0-rows-2gib.psd", makeTarget(0, 4, 24), RC_SUCCESS},
                    HostileCase{"load-depth-0.psd", kRgb, RC_SUCCESS},
                    HostileCase{"load-depth-negative.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"load-depth-32-rle.psd", makeTarget(4, 4, 32), RC_SUCCESS},
                    HostileCase{"load-cmyk-truncated-in-planes.psd", kRgb, RC_READ_FAILED},
                    HostileCase{"load-cmyk-depth-and-channels-negative.psd", kRgb, RC_BAD_BITS_PER_PIXEL},
                    HostileCase{"load-lab16-rle-rowcount-65535.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"composite-v2-columns-300001.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"composite-v2-rle-rowcount-past-buffer.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"composite-v2-rle-rowcount-4gib.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"composite-v2-section-length-high-word.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"composite-zip-too-long.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"composite-zip-too-short.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"composite-zip-trailing-bytes.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"composite-zip-corrupt.psd", kRgb, RC_BAD_FORMAT},
                    HostileCase{"composite-float-grey-nan-inf.psd", makeTarget(4, 4, 8), RC_SUCCESS},
                    HostileCase{"composite-float-grey-nan-inf.psd", makeTarget(4, 4, 16), RC_SUCCESS},
                    HostileCase{"composite-float-zip-stream-short.psd", makeTarget(3, 4, 8), RC_BAD_FORMAT}),
    [](const testing::TestParamInfo<HostileCase>& tested) {
        // Test names must be unique within a suite and some files are listed more than once, so
        // the index goes first: load-columns-2gib.psd becomes 23_load_columns_2gib and
        // 24_load_columns_2gib. Inserting a case renumbers those after it.
        std::string n = std::to_string(tested.index) + "_" + tested.param.file;
        // Drops the four characters of ".psd"; a file with a longer or shorter extension would
        // leave a wrong name.
        n = n.substr(0, n.size() - 4);
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so the
        // hyphens have to go.
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// A header that declares 2^31 - 1 rows over a body of a few bytes, loaded
// at the height it declares: the first read that finds no data ends the
// load, rather than each of the rows failing in turn.
TEST(HostileLoad, DeclaredRowsEndAtTheFirstFailingRead) {
    for (const char* file : {"load-rows-2gib.psd", "load-rows-2gib-rle.psd"}) {
        SCOPED_TRACE(file);
        LeakCheck leaks;
        // Clears the call counts, so that the limits below measure this load alone.
        KrnTestReset();
        // The table loads these files into 4 rows, where a cost per row would hardly show; at
        // 2147483647 rows it would.
        LoadOutcome out = runLoad(hostile(file), makeTarget(4, 0x7fffffff, 24));
        EXPECT_EQ(out.result, RC_READ_FAILED);
        // The failing read must come before row 0 is handed over, so not even a partial image
        // arrives.
        EXPECT_TRUE(out.rows.empty());
        // These limits are fixed numbers that do not grow with the height. They leave room for the
        // header and sections but not for a call per row.
        EXPECT_LE(KrnTestCallCount(KRN_TEST_READ), 8);
        EXPECT_LE(KrnTestCallCount(KRN_TEST_SEEK), 16);
        // Must follow the count checks, since it clears what they read.
        KrnTestReset();
        EXPECT_TRUE(leaks.clean()) << leaks.report();
    }
}

// Rows without stored bytes (no columns) are delivered without a seek or a
// read for each of their planes: a header may declare 2^31 - 1 of them.
TEST(HostileLoad, EmptyRowsCostNoFileCalls) {
    LeakCheck leaks;
    KrnTestReset();
    // The height comes from the target, so 4096 rows are asked for although the file declares far
    // more.
    LoadOutcome out = runLoad(hostile("load-columns-0-rows-2gib.psd"), makeTarget(0, 4096, 24));
    EXPECT_EQ(out.result, RC_SUCCESS);
    // Rows without bytes still count as rows: the host gets one callback for each.
    EXPECT_EQ(out.rows.size(), 4096u);
    // A single seek per row would already make 4096, so the limit of 8 tells the two behaviours
    // apart.
    EXPECT_LE(KrnTestCallCount(KRN_TEST_SEEK), 8);
    EXPECT_LE(KrnTestCallCount(KRN_TEST_READ), 8);
    KrnTestReset();
    EXPECT_TRUE(leaks.clean()) << leaks.report();
}

// Every hostile file of the folder (those written for the file information
// too) at every accepted form and a few sizes.
TEST(HostileLoad, EveryFileAtEveryForm) {
    // The folder is listed at run time, so a new file is loaded here even before it has a case in
    // the table.
    const std::vector<std::string> files = psdFilesIn(std::string(PXTEST_SOURCE_DIR) + "/hostile");
    // With no files found the loops would do nothing and the test would pass, hence the hard stop.
    ASSERT_FALSE(files.empty());
    int loads = 0;
    for (const std::string& path : files) {
        for (int32_t bits : {1, 4, 8, 16, 24, 32, 48}) {
            // The sizes are chosen without regard to the file's own, so most loads meet a
            // mismatched target; 0 by 3 adds rows without columns.
            for (auto [w, h] : {std::pair{4, 4}, std::pair{1, 1}, std::pair{9, 7}, std::pair{0, 3}}) {
                SCOPED_TRACE(testing::Message() << path << " at " << w << "x" << h << "x" << bits);
                LeakCheck leaks;
                LoadOutcome out = runLoad(path, makeTarget(w, h, bits));
                ++loads;
                // No result is compared, because it varies with file and form. What must hold for
                // all is that a load, failed or not, delivers at most the target's rows, numbered
                // from 0 without gaps or repeats.
                EXPECT_LE(out.rows.size(), static_cast<size_t>(h));
                for (size_t i = 0; i < out.rows.size(); ++i) EXPECT_EQ(out.rows[i].index, static_cast<int32_t>(i));
                EXPECT_TRUE(leaks.clean()) << leaks.report();
            }
        }
    }
    // Seven forms at four sizes make 28 loads per file, so 10 files would print 280.
    std::cout << "[ hostile  ] " << files.size() << " files, " << loads << " loads\n";
}

}  // namespace
