// Files whose headers or layer records claim huge images in a few bytes:
// each call ends in a result code after a handful of kernel calls, and takes
// no memory the file's real contents do not call for. The kernel's own
// limits (largest block, largest bitmap) stop what the readers let through.
#include <gtest/gtest.h>

#include "corpus.h"
#include "robust_harness.h"

namespace robust {
namespace {

std::string hostile(const char* name) { return std::string(PXTEST_SOURCE_DIR) + "/hostile/" + name; }

constexpr int64_t kSmallPeak = 1 << 20;

struct Measured {
    Outcome outcome;
    int64_t peak = 0;
    int64_t reads = 0;
};

template <typename Call>
Measured measure(Call call) {
    Measured m;
    const int64_t live = KrnTestLiveBytes();
    KrnTestReset();
    KrnTestResetPeak();
    m.outcome = call();
    m.peak = KrnTestPeakBytes() - live;
    m.reads = KrnTestCallCount(KRN_TEST_READ);
    KrnTestReset();
    return m;
}

struct HugeCase {
    const char* file;
    bool layer;
    bool mayLoad = false;  // the claim is in a field that sizes nothing
};

const HugeCase kHuge[] = {
    {"robust-layer-30000x30000-in-60-bytes.psd", true},
    {"robust-layer-30000x30000-raw-channels-missing.psd", true},
    {"robust-layer-30000x30000-rle-channels-missing.psd", true},
    // A mask plane takes the layer's rectangle, not the mask's.
    {"robust-layer-mask-rect-30000x30000.psd", true, true},
    {"robust-composite-30000x30000-in-60-bytes.psd", false},
    {"robust-size-65536x65536.psd", false},
};

class HugeClaims : public testing::TestWithParam<HugeCase> {};

TEST_P(HugeClaims, FailFastWithoutTheMemory) {
    const std::string path = hostile(GetParam().file);
    const Measured i = measure([&] { return info(path, 0); });
    EXPECT_TRUE(i.outcome.ok()) << i.outcome.problem;
    EXPECT_LT(i.peak, kSmallPeak);

    // The host asks for the size fltInfo reports (or the claim itself when
    // fltInfo refuses the file): 30000 rows of 30000 pixels.
    const BitmapHandle form = target(30000, 30000, 24);
    const Measured m = measure([&] { return GetParam().layer ? loadLayer(path, form, 0) : loadComposite(path, form); });
    EXPECT_TRUE(m.outcome.ok()) << m.outcome.problem;
    if (!GetParam().mayLoad) {
        EXPECT_NE(m.outcome.result, RC_SUCCESS);
    }
    EXPECT_LT(m.peak, kSmallPeak) << "bytes taken for a file of a few bytes, result " << m.outcome.result;
    EXPECT_LE(m.reads, 64);
}

INSTANTIATE_TEST_SUITE_P(Files, HugeClaims, testing::ValuesIn(kHuge),
                         [](const testing::TestParamInfo<HugeCase>& tested) {
                             std::string n = tested.param.file;
                             n = n.substr(7, n.size() - 11);
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Under tight kernel limits a claim that passes the readers still ends in a
// result code: the allocation the limit refuses is reported, not used.
TEST(Limits, TightKernelLimitsEndInAResultCode) {
    KrnLimits saved;
    KrnGetLimits(&saved);
    KrnLimits tight{1 << 16, 1 << 16};
    KrnSetLimits(&tight);
    int64_t calls = 0;
    for (const std::string& path : pxtest::psdFilesIn(std::string(PXTEST_SOURCE_DIR) + "/hostile")) {
        EXPECT_EQ(everyEntryPoint(path, Plan{}, calls), "") << path;
    }
    KrnSetLimits(&saved);
}

}  // namespace
}  // namespace robust
