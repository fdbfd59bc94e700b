// Saves with threads granted write the bytes one thread writes, ask the
// host for the same rows in the same order, and end a failure as one
// thread does: its result, the host released, nothing held.
#include <gtest/gtest.h>

#include <px/filter.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <cstdio>
#include <string>

#include "document_host.h"
#include "save_host.h"

namespace {

using pxtest::Bytes;
using savetest::Bitmap;
using savetest::Host;

struct Threads {
    explicit Threads(int32_t n) { KrnSetThreadCount(n); }
    ~Threads() { KrnSetThreadCount(1); }
};

struct Subject {
    const char* name;
    int32_t bpp;
    int kind;  // 0 plain, 1 grey, 2 indexed
    bool bottomUp = false;
};

// Several batches of plane rows: 400 rows of every channel.
constexpr int32_t kWidth = 301, kHeight = 400;

const Subject kSubjects[] = {
    {"bitmap", 1, 0}, {"grey", 8, 1}, {"indexed", 8, 2}, {"rgb", 24, 0}, {"rgb bottom-up", 24, 0, true},
};

void fill(Bitmap& bm, const Subject& s) {
    for (int32_t y = 0; y < bm.h.height; ++y) {
        for (int32_t x = 0; x < bm.h.bytesPerLine; ++x)
            bm.row(y)[x] = static_cast<uint8_t>(((x / 7 + y / 5) % 3 == 0) ? y : (x * 13) ^ (y * 7) ^ (x * y >> 4));
    }
    if (s.bpp == 1) bm.setPalette(savetest::blackWhite());
    if (s.kind == 1) KrnSetGrayPalette(&bm.h);
    if (s.kind == 2) bm.setPalette(savetest::rampPalette(4));
    if (s.bottomUp) bm.h.orientation = 4;
}

struct Saved {
    int32_t rc = 0;
    Bytes file;
    std::vector<int32_t> rows;
    int releases = 0;
    int64_t calls[KRN_TEST_OP_COUNT] = {};  // kernel calls of a save with a fault armed
};

// A kernel fault (op, the n-th call from the save's start) when faultAt > 0.
Saved save(const Subject& s, int32_t threads, int32_t failRowCall = -1, KrnTestOp faultOp = KRN_TEST_ALLOC,
           int64_t faultAt = 0) {
    Bitmap bm(kWidth, kHeight, s.bpp);
    fill(bm, s);
    const std::string path = pxtest::tempPath(s.name);
    Host host;
    host.source = &bm.h;
    host.failRowCall = failRowCall;
    host.failRowValue = RC_WRITE_FAILED;
    Saved out;
    {
        Threads granted(threads);
        SaveRequest r = host.request(path, s.bpp);
        if (faultAt > 0) {
            KrnTestReset();
            KrnTestFailAt(faultOp, faultAt, 0);
        }
        out.rc = fltSave(&r);
        if (faultAt > 0) {
            for (int32_t op = 0; op < KRN_TEST_OP_COUNT; ++op)
                out.calls[op] = KrnTestCallCount(static_cast<KrnTestOp>(op));
            KrnTestReset();
        }
    }
    out.file = pxtest::readFile(path);
    std::remove(path.c_str());
    out.rows = host.rowIndexes;
    out.releases = host.releaseCalls;
    return out;
}

TEST(ThreadedSave, FilesAndRowCallsMatchOneThread) {
    for (const Subject& s : kSubjects) {
        const Saved one = save(s, 1);
        ASSERT_EQ(one.rc, RC_SUCCESS) << s.name;
        for (int32_t threads : {2, 8}) {
            SCOPED_TRACE(testing::Message() << s.name << ", " << threads << " threads");
            const int64_t live = KrnTestLiveAllocations();
            const Saved many = save(s, threads);
            EXPECT_EQ(many.rc, RC_SUCCESS);
            EXPECT_TRUE(many.file == one.file);
            EXPECT_EQ(many.rows, one.rows);
            EXPECT_EQ(KrnTestLiveAllocations(), live);
        }
    }
}

TEST(ThreadedSave, AFailingRowEndsTheSaveAsOneThreadDoes) {
    const Subject& rgb = kSubjects[3];
    for (int32_t failAt : {0, 255, 256, 700, 3 * kHeight - 1}) {
        SCOPED_TRACE(failAt);
        const Saved one = save(rgb, 1, failAt);
        const int64_t live = KrnTestLiveAllocations();
        const Saved many = save(rgb, 4, failAt);
        EXPECT_EQ(one.rc, RC_WRITE_FAILED);
        EXPECT_EQ(many.rc, one.rc);
        EXPECT_EQ(many.rows, one.rows);
        EXPECT_EQ(many.releases, 1);
        EXPECT_EQ(KrnTestOpenFiles(), 0);
        EXPECT_EQ(KrnTestLiveAllocations(), live);
    }
}

// A spread of the calls of each service made to fail under threads: the
// save ends with the service's result (a refused thread: the same file),
// the host released, nothing left open or held.
TEST(ThreadedSave, KernelFailuresEndTheSaveCleanly) {
    const Subject& rgb = kSubjects[3];
    const Saved good = save(rgb, 1);
    // The calls of the save alone: a fault armed at a call past them all.
    const Saved counted = save(rgb, 4, -1, KRN_TEST_ALLOC, INT64_MAX / 2);
    ASSERT_EQ(counted.rc, RC_SUCCESS);
    const KrnTestOp ops[] = {KRN_TEST_ALLOC, KRN_TEST_WRITE, KRN_TEST_SEEK, KRN_TEST_THREAD};
    const int64_t* counts = counted.calls;
    ASSERT_GT(counts[KRN_TEST_THREAD], 0);
    for (KrnTestOp op : ops) {
        const int64_t step = std::max<int64_t>(1, counts[op] / 25);
        for (int64_t n = 1; n <= counts[op]; n += (n < 4 ? 1 : step)) {
            SCOPED_TRACE(testing::Message() << "op " << op << " call " << n << " of " << counts[op]);
            const int64_t live = KrnTestLiveAllocations();
            const Saved out = save(rgb, 4, -1, op, n);
            if (op == KRN_TEST_THREAD) {
                EXPECT_EQ(out.rc, RC_SUCCESS);
                EXPECT_TRUE(out.file == good.file);
            } else if (op == KRN_TEST_ALLOC) {
                EXPECT_EQ(out.rc, RC_NO_MEMORY);
            } else {
                EXPECT_TRUE(out.rc == RC_WRITE_FAILED || out.rc == RC_SEEK_FAILED) << out.rc;
            }
            EXPECT_EQ(out.releases, 1);
            EXPECT_EQ(KrnTestOpenFiles(), 0);
            EXPECT_EQ(KrnTestLiveAllocations(), live);
        }
    }
}

// The document writer: run-length planes of every kind, layers too.
TEST(ThreadedSave, DocumentsMatchOneThread) {
    using doctest::DocLayer;
    using doctest::DocShape;
    auto shape = [](int32_t mode, int32_t depth, bool alpha, int32_t version) {
        DocShape s;
        s.colorMode = mode;
        s.depth = depth;
        s.alpha = alpha;
        s.version = version;
        s.width = 203;
        s.height = 300;
        s.compression = PX_SAVE_COMPRESSION_RLE;
        return s;
    };
    struct Case {
        const char* name;
        DocShape shape;
    };
    Case cases[] = {
        {"RGB", shape(3, 8, false, 0)},
        {"RGB 16-bit with alpha", shape(3, 16, true, 0)},
        {"grey version 2", shape(1, 8, false, 2)},
        {"RGB with layers", shape(3, 8, true, 0)},
    };
    DocLayer layer;
    layer.width = 150;
    layer.height = 290;
    layer.alpha = true;
    cases[3].shape.layers = {layer, layer};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = [&](int32_t threads, int64_t failAt) {
            const std::string path = pxtest::tempPath("threaded-doc");
            Threads granted(threads);
            const doctest::SaveRun run = doctest::saveShaped(c.shape, path, failAt, RC_WRITE_FAILED);
            std::pair<doctest::SaveRun, Bytes> out{run, pxtest::readFile(path)};
            std::remove(path.c_str());
            return out;
        };
        const auto one = saved(1, 0);
        ASSERT_EQ(one.first.rc, RC_SUCCESS);
        const int64_t live = KrnTestLiveAllocations();
        const auto many = saved(6, 0);
        EXPECT_EQ(many.first.rc, RC_SUCCESS);
        EXPECT_EQ(many.first.rowCalls, one.first.rowCalls);
        EXPECT_TRUE(many.second == one.second);
        const auto failed = saved(6, one.first.rowCalls / 2);
        EXPECT_EQ(failed.first.rc, RC_WRITE_FAILED);
        EXPECT_EQ(KrnTestOpenFiles(), 0);
        EXPECT_EQ(KrnTestLiveAllocations(), live);
    }
}

}  // namespace
