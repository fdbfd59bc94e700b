// Hostile layer files (tests/hostile/layer-*.psd, written by
// make_layer_hostile.py, each named for its fault): the layer request ends
// with its result, inside its buffers, with nothing left allocated or open,
// at every target form.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "corpus.h"
#include "info_harness.h"
#include "layer_host.h"
#include "pixel_host.h"

namespace pxtest {
namespace {

std::string hostile(const std::string& name) { return std::string(PXTEST_SOURCE_DIR) + "/hostile/" + name; }

// `results` is a list so that a file may have more than one acceptable outcome; a load passes if
// its code is among them.
struct HostileLayer {
    const char* file;
    int32_t index;
    std::vector<int32_t> results;
};

TEST(LayerHostile, EachFileGivesItsResult) {
    // A file may appear twice with different layers, because the same fault can end differently
    // depending on whether the layer is the one requested or one passed over on the way: the 2 GiB
    // mask rows run out of memory for layer 0 but fail as a read for layer 1.
    const HostileLayer cases[] = {
        {"layer-rle-row-length-negative.psd", 0, {RC_BAD_FORMAT}},
        {"layer-rle-row-length-past-buffer.psd", 0, {RC_BAD_FORMAT}},
        {"layer-rle-row-ends-early.psd", 0, {RC_SUCCESS}},
        {"layer-compression-2.psd", 0, {RC_BAD_FORMAT}},       // not a zlib stream
        {"layer-earlier-compression-2.psd", 1, {RC_SUCCESS}},  // passed over by its length
        {"layer-earlier-rle-row-sum-negative.psd", 1, {RC_BAD_FORMAT}},
        {"layer-real-mask-without-rectangle.psd", 0, {RC_BAD_FORMAT}},
        {"layer-real-mask-without-rectangle.psd", 1, {RC_BAD_FORMAT}},
        {"layer-rgb-without-blue.psd", 0, {RC_BAD_FORMAT}},
        {"layer-rect-2gib-square.psd", 0, {RC_READ_FAILED}},  // its raw data are not in the file
        {"layer-rect-width-past-32-bits.psd", 0, {RC_BAD_FORMAT}},
        {"layer-rect-inverted.psd", 0, {RC_BAD_FORMAT}},
        {"layer-mask-rows-2gib.psd", 0, {RC_NO_MEMORY}},
        {"layer-mask-rows-2gib.psd", 1, {RC_READ_FAILED}},
        {"layer-luni-count-past-block.psd", 0, {RC_SUCCESS}},
        {"layer-depth-32.psd", 0, {RC_SUCCESS}},
        {"layer-depth-1.psd", 0, {RC_BAD_FORMAT}},
        {"layer-lab-mode.psd", 0, {RC_BAD_FORMAT}},
        {"layer-truncated-in-raw-row.psd", 0, {RC_READ_FAILED}},
        {"layer-truncated-in-packed-row.psd", 0, {RC_NO_MEMORY}},
        {"layer-truncated-in-row-table.psd", 0, {RC_BAD_FORMAT}},
        {"layer-channel-count-65535.psd", 0, {RC_READ_FAILED}},
        {"layer-zip-inflates-past-rectangle.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-stream-short.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-prediction-odd-row-bytes.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-stream-corrupt.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-trailing-garbage.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-window-header-small.psd", 0, {RC_SUCCESS}},
        {"layer-zip-window-header-too-large.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-rectangle-past-any-stream.psd", 0, {RC_BAD_FORMAT}},  // before any plane is made
        {"layer-lr16-length-past-section.psd", 0, {RC_BAD_FORMAT}},
        {"layer-psb-section-length-past-file.psd", 0, {RC_BAD_FORMAT}},
        {"layer-psb-layer-info-length-past-section.psd", 0, {RC_BAD_FORMAT}},
        {"layer-psb-channel-length-high-word-set.psd", 0, {RC_READ_FAILED}},  // its data are not in the file
        {"layer-psb-rle-rowcount-past-buffer.psd", 0, {RC_BAD_FORMAT}},
        {"layer-float-nan-and-infinities.psd", 0, {RC_SUCCESS}},
        {"layer-raw-channel-area-past-64-bits.psd", 0, {RC_BAD_FORMAT}},
    };
    for (const HostileLayer& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " layer " << c.index);
        LayerRequest r;
        r.index = c.index;
        r.width = 4;
        r.height = 4;
        // Must come right before the load: the peak is cumulative, and without the reset a large
        // earlier case would be charged to this one.
        KrnTestResetPeak();
        LayerOutcome out = loadLayerAt(hostile(c.file), r);
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), out.result), c.results.end()) << out.result;
        EXPECT_TRUE(out.clean) << out.leaks;
        // 64 MiB, or 67,108,864 bytes. The files declare sizes up to gigabytes, so the limit shows
        // that a declared size does not turn into an allocation of that size.
        EXPECT_LT(KrnTestPeakBytes(), int64_t{64} << 20);
    }
}

// The files of the paths beyond the classic subset through the extension,
// at the document's own depth: the same results as through fltLoad.
TEST(LayerHostile, ModernFilesThroughTheExtension) {
    // A list of its own, restricted to the newer paths. The expected codes equal those in the list
    // above and have to be changed together with them.
    const HostileLayer cases[] = {
        {"layer-zip-inflates-past-rectangle.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-stream-short.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-prediction-odd-row-bytes.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-stream-corrupt.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-trailing-garbage.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-window-header-small.psd", 0, {RC_SUCCESS}},
        {"layer-zip-window-header-too-large.psd", 0, {RC_BAD_FORMAT}},
        {"layer-zip-rectangle-past-any-stream.psd", 0, {RC_BAD_FORMAT}},
        {"layer-lr16-length-past-section.psd", 0, {RC_BAD_FORMAT}},
        {"layer-psb-section-length-past-file.psd", 0, {RC_BAD_FORMAT}},
        {"layer-psb-layer-info-length-past-section.psd", 0, {RC_BAD_FORMAT}},
        {"layer-psb-channel-length-high-word-set.psd", 0, {RC_READ_FAILED}},
        {"layer-psb-rle-rowcount-past-buffer.psd", 0, {RC_BAD_FORMAT}},
        {"layer-float-nan-and-infinities.psd", 0, {RC_SUCCESS}},
        {"layer-compression-2.psd", 0, {RC_BAD_FORMAT}},
        {"layer-earlier-compression-2.psd", 1, {RC_SUCCESS}},
        {"layer-raw-channel-area-past-64-bits.psd", 0, {RC_BAD_FORMAT}},
    };
    for (const HostileLayer& c : cases) {
        SCOPED_TRACE(c.file);
        // Only the index is set. The defaults ask for a layer source in its stored colour space,
        // with alpha.
        PixelAsk ask;
        ask.index = c.index;
        KrnTestResetPeak();
        const PixelOutcome out = loadPixelsAt(hostile(c.file), ask);
        // Opening must succeed even for files whose load is refused: the fault has to surface in
        // the pixel request, not earlier, or the result below would say nothing about it.
        EXPECT_EQ(out.openResult, RC_SUCCESS);
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), out.result), c.results.end()) << out.result;
        EXPECT_TRUE(out.clean) << out.leaks;
        EXPECT_LT(KrnTestPeakBytes(), int64_t{64} << 20);
    }
}

TEST(LayerHostile, RowThatEndsEarlyKeepsZerosAfterItsBytes) {
    LayerRequest r;
    r.width = 4;
    r.height = 2;
    LayerOutcome out = loadLayerAt(hostile("layer-rle-row-ends-early.psd"), r);
    ASSERT_EQ(out.result, RC_SUCCESS);
    // Fatal, since both rows are indexed below.
    ASSERT_EQ(out.rows.size(), 2u);
    // Every channel holds the same rows: 7, 8 then nothing; then a run header alone.
    EXPECT_EQ(Bytes(out.rows[0].bytes.begin(), out.rows[0].bytes.begin() + 12),
              (Bytes{7, 7, 7, 8, 8, 8, 0, 0, 0, 0, 0, 0}));
    // The second row supplies no bytes at all, so its four pixels must be zero and not a leftover
    // of the row before. Taking 12 bytes, 4 pixels of 3, keeps any padding at the end of the row
    // out of the comparison.
    EXPECT_EQ(Bytes(out.rows[1].bytes.begin(), out.rows[1].bytes.begin() + 12), Bytes(12, 0));
}

// Every hostile file of the folder, each of its first layers, at every form.
TEST(LayerHostile, EveryFileAtEveryForm) {
    // The folder is listed at run time, so a new file is covered here without being named, even
    // before it has an expected result above.
    const std::vector<std::string> files = psdFilesIn(std::string(PXTEST_SOURCE_DIR) + "/hostile");
    // An empty listing, from a wrong path for instance, would let the loops pass without a single
    // load.
    ASSERT_FALSE(files.empty());
    int loads = 0;
    for (const std::string& path : files) {
        // A file may have fewer than three layers, and the 3 by 2 target need not fit the layer,
        // so no particular result is expected below, just one of the known codes.
        for (int32_t index : {0, 1, 2}) {
            // Seven depths for three layers make 21 loads per file. Depths such as 48 are included
            // to see that an unusual form also ends in a known code.
            for (int32_t bits : {1, 4, 8, 16, 24, 32, 48}) {
                SCOPED_TRACE(testing::Message() << path << " layer " << index << " at " << bits);
                LayerRequest r;
                r.index = index;
                r.bitsPerPixel = bits;
                r.width = 3;
                r.height = 2;
                LayerOutcome out = loadLayerAt(path, r);
                ++loads;
                EXPECT_TRUE(isTableCode(out.result)) << out.result;
                // Rows must arrive in order from 0 without gaps or repeats. This holds for failed
                // loads too, for as many rows as went out before the failure.
                for (size_t i = 0; i < out.rows.size(); ++i) EXPECT_EQ(out.rows[i].index, static_cast<int32_t>(i));
                EXPECT_TRUE(out.clean) << out.leaks;
            }
        }
    }
    // The count shows how much was really exercised, since it depends on the folder's contents.
    std::printf("[ hostile  ] %zu files, %d layer loads\n", files.size(), loads);
}

}  // namespace
}  // namespace pxtest
