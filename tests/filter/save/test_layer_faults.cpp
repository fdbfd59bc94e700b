// Every allocation, write, seek, open and bitmap service of a layered save
// made to fail in turn, once and from then on: each gives a result code, and
// nothing is left open, held or unreleased; the host's list is untouched.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include "layer_host.h"

namespace {

using savetest::LayerInput;
using savetest::LayerSet;

struct Subject {
    const char* name;
    int32_t bpp;
    std::vector<LayerInput> layers;
};

bool acceptable(KrnTestOp op, int32_t rc) {
    switch (op) {
        case KRN_TEST_ALLOC: return rc == RC_NO_MEMORY;
        case KRN_TEST_WRITE: return rc == RC_WRITE_FAILED;
        case KRN_TEST_SEEK: return rc == RC_SEEK_FAILED || rc == RC_WRITE_FAILED;
        case KRN_TEST_OPEN: return rc == RC_CREATE_FAILED;
        // Bitmap services fail for want of memory; a row that cannot be
        // fetched from a channel bitmap is a plain failure.
        case KRN_TEST_BITMAP: return rc == RC_NO_MEMORY || rc == RC_FAILURE;
        default: return false;
    }
}

TEST(LayerSaveFaults, EveryFailingServiceEndsTheSaveCleanly) {
    const Subject subjects[] = {
        {"grey",
         8,
         {{.width = 9, .height = 4, .bpp = 8, .left = -3, .transparency = true, .seed = 1},
          {.width = 0, .height = 3, .bpp = 8},
          {.width = 5, .height = 6, .bpp = 8, .orientation = 4, .name = u"\u00e9t\u00e9", .seed = 2}}},
        {"rgb",
         24,
         {{.width = 7, .height = 5, .bpp = 24, .orientation = 6, .transparency = true, .seed = 3},
          {.width = 6, .height = 2, .bpp = 32, .name = u"top", .seed = 4},
          {.width = 3, .height = 0, .bpp = 24}}},
    };
    const KrnTestOp ops[] = {KRN_TEST_ALLOC, KRN_TEST_WRITE, KRN_TEST_SEEK, KRN_TEST_OPEN, KRN_TEST_BITMAP};
    int64_t runs = 0;
    for (const Subject& s : subjects) {
        LayerSet set;
        for (const LayerInput& input : s.layers) set.add(input);
        savetest::SaveShape shape{.width = 8, .height = 5, .bpp = s.bpp};
        int64_t live = KrnTestLiveAllocations();
        // The calls of fltSave alone: counting starts where a fault is armed.
        savetest::SaveShape counted = shape;
        counted.tweak = [](SaveRequest&) { KrnTestReset(); };
        ASSERT_EQ(savetest::saveLayers(set, counted).rc, RC_SUCCESS) << s.name;
        int64_t counts[KRN_TEST_OP_COUNT] = {};
        for (KrnTestOp op : ops) counts[op] = KrnTestCallCount(op);
        KrnTestReset();
        ASSERT_GT(counts[KRN_TEST_BITMAP], 0);
        for (KrnTestOp op : ops) {
            for (int32_t persistent : {0, 1}) {
                for (int64_t n = 1; n <= counts[op]; ++n) {
                    SCOPED_TRACE(std::string(s.name) + " op " + std::to_string(op) + " call " + std::to_string(n) +
                                 (persistent ? " on" : " once"));
                    savetest::SaveShape armed = shape;
                    armed.tweak = [&](SaveRequest&) { KrnTestFailAt(op, n, persistent); };
                    auto result = savetest::saveLayers(set, armed);
                    KrnTestReset();
                    ++runs;
                    EXPECT_TRUE(acceptable(op, result.rc)) << "result " << result.rc;
                    EXPECT_EQ(result.hostReleases, 1);
                    EXPECT_EQ(KrnTestOpenFiles(), 0);
                    EXPECT_EQ(KrnTestLiveAllocations(), live);
                }
            }
        }
        // The list still gives back every layer as it was.
        auto again = savetest::saveLayers(set, shape);
        EXPECT_EQ(again.rc, RC_SUCCESS);
        savetest::ParsedSection p = savetest::parseLayerSection(again.file);
        ASSERT_TRUE(p.ok) << p.error;
        for (size_t i = 0; i < s.layers.size(); ++i) {
            if (set.expected[i].width == 0 || set.expected[i].height == 0) continue;
            for (size_t j = 0; j < set.expected[i].planes.size(); ++j) {
                EXPECT_EQ(p.layers[i].channels[j].samples, set.expected[i].planes[j]) << s.name << " layer " << i;
            }
        }
    }
    RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace
