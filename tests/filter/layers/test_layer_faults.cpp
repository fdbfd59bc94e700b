// Layer loads under failing kernel services: the n-th allocation, read or
// seek fails, once or from then on, for every n the load reaches. Every run
// ends with a result code, gives back every allocation and its file, and a
// run that fails after rows went out has freed the target bitmap.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corpus.h"
#include "info_harness.h"
#include "layer_host.h"

namespace pxtest {
namespace {

// Three RGB layers: run-length with a user mask of its own rectangle, raw
// with a real user mask, and run-length with a Unicode name; the last is
// requested, so both others are passed over.
Bytes layeredFile() {
    PsdBuilder b = rgbFile(4, 3);
    Layer first;
    first.bottom = 3;
    first.right = 4;
    for (int16_t id : {-1, 0, 1, 2}) first.channel(id, Bytes(12, static_cast<uint8_t>(40 + id)), 1);
    first.maskData = maskData(0, 0, 2, 5);
    first.channels.push_back(sizedChannel(-2, 5, 2, Bytes(10, 3), 1));
    first.name = "first";
    Layer second;
    second.top = 1;
    second.bottom = 3;
    second.right = 2;
    for (int16_t id : {0, 1, 2}) second.channel(id, Bytes(4, 9), 0);
    second.maskData = maskDataWithReal(0, 0, 1, 1, 0, 0, 3, 3);
    second.channels.insert(second.channels.begin(), sizedChannel(-3, 3, 3, Bytes(9, 1), 0));
    second.name = "second";
    Layer third;
    third.bottom = 3;
    third.right = 3;
    for (int16_t id : {-1, 0, 1, 2}) third.channel(id, ramp(9, static_cast<uint8_t>(id * 30 + 60)), 1);
    third.name = "third";
    third.additional = unicodeNameBlock(u"dritte");
    b.layers = {first, second, third};
    return b.build();
}

struct Sweep {
    int64_t runs = 0;
};

void sweep(const std::string& path, LayerRequest request, KrnTestOp op, bool persistent, Sweep& s) {
    const LayerOutcome clean = loadLayerAt(path, request);
    ASSERT_EQ(clean.result, RC_SUCCESS);
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "op " << op << (persistent ? " from" : " at") << " call " << n);
        request.fault = Fault{op, n, persistent};
        const LayerOutcome out = loadLayerAt(path, request);
        ++s.runs;
        EXPECT_TRUE(out.clean) << out.leaks;
        EXPECT_TRUE(isTableCode(out.result)) << out.result;
        if (out.faultCalls < n) {  // the load never reached the fault
            EXPECT_EQ(out.result, RC_SUCCESS);
            EXPECT_EQ(out.rows.size(), clean.rows.size());
            return;
        }
        if (out.result == RC_SUCCESS) {
            // Only the search for a Unicode name may fail quietly.
            EXPECT_EQ(out.rows.size(), clean.rows.size());
            EXPECT_FALSE(out.targetFreed);
        } else if (!out.rows.empty()) {
            EXPECT_TRUE(out.targetFreed);
        }
        ASSERT_LT(n, 20000) << "the load never got past its faults";
    }
}

void sweepAll(const std::string& path, const LayerRequest& request) {
    Sweep s;
    for (KrnTestOp op : {KRN_TEST_ALLOC, KRN_TEST_READ, KRN_TEST_SEEK})
        for (bool persistent : {false, true}) sweep(path, request, op, persistent, s);
    std::printf("[ faults   ] %s layer %d: %lld faulted loads\n", path.substr(path.rfind('/') + 1).c_str(),
                request.index, static_cast<long long>(s.runs));
}

TEST(LayerFaults, EveryFailingCallOfABuiltFile) {
    TempFile file(layeredFile(), "faults");
    LayerRequest r;
    r.index = 2;
    r.width = 3;
    r.height = 3;
    sweepAll(file.path(), r);
    r.index = 1;  // a raw layer after a run-length one
    r.width = 2;
    r.height = 2;
    sweepAll(file.path(), r);
}

TEST(LayerFaults, EveryFailingCallOfCorpusFiles) {
    PXTEST_REQUIRE_CORPUS();
    struct Case {
        const char* file;
        int32_t index, width, height, bits;
    };
    for (const Case& c : {Case{"psd-tools__layer_mask_data.psd", 4, 176, 50, 24},
                          Case{"psd-tools__mask-density-layervectormask.psd", 2, 32, 8, 32},
                          Case{"psd-tools__colormodes__4x4_8bit_cmyk.psd", 1, 4, 4, 24}}) {
        SCOPED_TRACE(c.file);
        LayerRequest r;
        r.index = c.index;
        r.width = c.width;
        r.height = c.height;
        r.bitsPerPixel = c.bits;
        sweepAll(corpusPath(c.file), r);
    }
}

}  // namespace
}  // namespace pxtest
