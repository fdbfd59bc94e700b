// Every allocation, write and seek of a save made to fail in turn: each
// gives its result code, and nothing is left open, held or unreleased.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include "save_host.h"

namespace {

using savetest::Bitmap;
using savetest::Host;

struct Subject {
    const char* name;
    int32_t bpp;
    int kind;            // 0 plain, 1 grey, 2 indexed
    int32_t width = 11;  // past 30,000: a version-2 file, with its 8-byte lengths and 4-byte row counts
};

void prepareSource(Bitmap& bm, const Subject& s) {
    for (int32_t y = 0; y < bm.h.height; ++y) {
        for (int32_t x = 0; x < bm.h.bytesPerLine; ++x) bm.row(y)[x] = static_cast<uint8_t>(x / 3 + y);
    }
    if (s.bpp == 1) bm.setPalette(savetest::blackWhite());
    if (s.kind == 1) KrnSetGrayPalette(&bm.h);
    if (s.kind == 2) bm.setPalette(savetest::rampPalette(4));
}

int32_t runSave(Host& host, int32_t bpp, const std::string& path) {
    SaveRequest r = host.request(path, bpp);
    return fltSave(&r);
}

bool acceptable(KrnTestOp op, int32_t rc) {
    switch (op) {
        case KRN_TEST_ALLOC: return rc == RC_NO_MEMORY;
        case KRN_TEST_WRITE: return rc == RC_WRITE_FAILED;
        case KRN_TEST_SEEK: return rc == RC_SEEK_FAILED || rc == RC_WRITE_FAILED;
        case KRN_TEST_OPEN: return rc == RC_CREATE_FAILED;
        default: return false;
    }
}

TEST(SaveFaults, EveryFailingServiceEndsTheSaveCleanly) {
    const Subject subjects[] = {
        {"bitmap", 1, 0}, {"grey", 8, 1}, {"indexed", 8, 2}, {"rgb", 24, 0}, {"rgb version 2", 24, 0, 30001}};
    const KrnTestOp ops[] = {KRN_TEST_ALLOC, KRN_TEST_WRITE, KRN_TEST_SEEK, KRN_TEST_OPEN};
    for (const Subject& s : subjects) {
        Bitmap bm(s.width, 4, s.bpp);
        prepareSource(bm, s);
        std::string path = pxtest::tempPath(s.name);
        int64_t live = KrnTestLiveAllocations();
        KrnTestReset();
        {
            Host host;
            host.source = &bm.h;
            ASSERT_EQ(runSave(host, s.bpp, path), RC_SUCCESS) << s.name;
        }
        int64_t counts[KRN_TEST_OP_COUNT];
        for (KrnTestOp op : ops) counts[op] = KrnTestCallCount(op);
        ASSERT_GT(counts[KRN_TEST_SEEK], 0);
        for (KrnTestOp op : ops) {
            for (int64_t n = 1; n <= counts[op]; ++n) {
                SCOPED_TRACE(std::string(s.name) + " op " + std::to_string(op) + " call " + std::to_string(n));
                Host host;
                host.source = &bm.h;
                KrnTestReset();
                KrnTestFailAt(op, n, 0);
                int32_t rc = runSave(host, s.bpp, path);
                KrnTestReset();
                EXPECT_TRUE(acceptable(op, rc)) << "result " << rc;
                EXPECT_EQ(host.releaseCalls, 1);
                EXPECT_EQ(KrnTestOpenFiles(), 0);
                EXPECT_EQ(KrnTestLiveAllocations(), live);
            }
        }
        // The seek before the palette is the first one an indexed save makes.
        if (s.kind == 2) {
            Host host;
            host.source = &bm.h;
            KrnTestFailAt(KRN_TEST_SEEK, 1, 0);
            EXPECT_EQ(runSave(host, s.bpp, path), RC_SEEK_FAILED);
            KrnTestReset();
        }
        std::remove(path.c_str());
    }
}

}  // namespace
