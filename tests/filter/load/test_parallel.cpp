// Run-length composites decoded on several threads: the same rows, the
// same end on damaged files, the host's stop and the kernel's failures
// honoured, nothing left behind.
#include <gtest/gtest.h>
#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "load_host.h"
#include "psd_builder.h"

using namespace pxtest;

namespace {

constexpr uint32_t kWidth = 40;
constexpr uint32_t kHeight = 300;  // several blocks of rows, more than the ring holds
// Where the row byte counts start in a builder file, by version.
size_t tableAt(uint16_t version) { return version == 2 ? 44 : 40; }

// Sets the kernel's thread count for one scope.
struct Threads {
    explicit Threads(int32_t n) { KrnSetThreadCount(n); }
    ~Threads() { KrnSetThreadCount(1); }
};

// Samples with runs and literals of every length, different in every plane.
Bytes plane(uint32_t rows, uint32_t planeRow, uint32_t seed) {
    Bytes p(static_cast<size_t>(rows) * planeRow);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < p.size();) {
        state = state * 1103515245u + 12345u;
        const size_t run = 1 + (state >> 16) % 7;
        const uint8_t value = static_cast<uint8_t>(state >> 24);
        const bool repeat = (state >> 8) & 1;
        for (size_t k = 0; k < run && i < p.size(); ++k, ++i)
            p[i] = repeat ? value : static_cast<uint8_t>(value + k * 37);
    }
    return p;
}

struct FileCase {
    const char* name;
    int16_t mode;
    int16_t channels;
    int16_t depth;
    int32_t bitsPerPixel;
    bool raw = false;
    uint16_t version = 1;  // 2: 4-byte row counts
};

const FileCase kFiles[] = {
    {"RGB", 3, 3, 8, 24},
    {"RGB with alpha", 3, 4, 8, 32},
    {"grey", 1, 1, 8, 8},
    {"bitmap", 0, 1, 1, 1},
    {"CMYK", 4, 4, 8, 24},
    {"Lab", 9, 3, 8, 24},
    {"plain RGB", 3, 3, 8, 24, true},
    {"plain grey", 1, 1, 8, 8, true},
    {"plain CMYK", 4, 4, 8, 24, true},
    {"RGB 16-bit", 3, 3, 16, 48},
    {"grey 16-bit", 1, 1, 16, 16},
    {"CMYK 16-bit", 4, 4, 16, 24},
    {"plain RGB 16-bit", 3, 3, 16, 48, true},
    {"RGB version 2", 3, 3, 8, 24, false, 2},
    {"CMYK version 2", 4, 4, 8, 24, false, 2},
    {"RGB 16-bit version 2", 3, 3, 16, 48, false, 2},
};

const FileCase& fileKind(const std::string& name) {
    for (const FileCase& c : kFiles)
        if (name == c.name) return c;
    std::abort();
}

Bytes buildFile(const FileCase& c) {
    PsdBuilder b;
    b.mode = c.mode;
    b.channels = c.channels;
    b.depth = c.depth;
    b.version = c.version;
    b.rows = kHeight;
    b.columns = kWidth;
    const uint32_t planeRow = (kWidth * static_cast<uint32_t>(c.depth) + 7) / 8;
    std::vector<Bytes> planes;
    for (int16_t k = 0; k < c.channels; ++k) planes.push_back(plane(kHeight, planeRow, static_cast<uint32_t>(k + 1)));
    if (c.raw) b.rawPlanes(planes);
    else b.rlePlanes(planes);
    return b.build();
}

LoadOutcome load(const Bytes& file, int32_t bitsPerPixel, int32_t threads, const LoadOptions& options = {}) {
    Threads granted(threads);
    return loadBytes(file, makeTarget(kWidth, kHeight, bitsPerPixel), options);
}

void expectSameOutcome(const LoadOutcome& one, const LoadOutcome& many) {
    EXPECT_EQ(many.result, one.result);
    ASSERT_EQ(many.rows.size(), one.rows.size());
    for (size_t r = 0; r < one.rows.size(); ++r) {
        ASSERT_EQ(many.rows[r].index, one.rows[r].index) << "row " << r;
        ASSERT_EQ(many.rows[r].flags, one.rows[r].flags) << "row " << r;
        ASSERT_EQ(many.rows[r].bytes, one.rows[r].bytes) << "row " << r;
    }
}

TEST(ParallelLoad, RowsMatchTheOneThreadDecoder) {
    for (const FileCase& c : kFiles) {
        const Bytes file = buildFile(c);
        const LoadOutcome one = load(file, c.bitsPerPixel, 1);
        ASSERT_EQ(one.result, RC_SUCCESS) << c.name;
        ASSERT_EQ(one.rows.size(), kHeight);
        for (int32_t threads : {2, 5, 16}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            LeakCheck leaks;
            expectSameOutcome(one, load(file, c.bitsPerPixel, threads));
            EXPECT_TRUE(leaks.clean()) << leaks.report();
        }
    }
}

// Damage anywhere ends the load with the same result after the same rows.
TEST(ParallelLoad, DamagedFilesEndAsTheOneThreadDecoderEnds) {
    struct Case {
        std::string name;
        Bytes file;
    };
    std::vector<Case> cases;
    for (const FileCase& rgb : {kFiles[0], fileKind("RGB version 2")}) {
        const Bytes good = buildFile(rgb);
        const size_t width = rgb.version == 2 ? 4 : 2;
        const size_t table = tableAt(rgb.version);
        const size_t data = table + width * 3 * kHeight;
        auto setCount = [&](size_t entry, uint32_t count) {
            Bytes f = good;
            for (size_t k = 0; k < width; ++k)
                f[table + width * entry + k] = static_cast<uint8_t>(count >> (8 * (width - 1 - k)));
            return f;
        };
        auto cut = [&](size_t size) { return Bytes(good.begin(), good.begin() + static_cast<long>(size)); };
        const std::string v = rgb.version == 2 ? "version 2: " : "";
        cases.push_back({v + "cut in the first plane's counts", cut(table + width * 150 + 1)});
        cases.push_back({v + "cut in the last plane's counts", cut(table + width * (2 * kHeight + 200))});
        cases.push_back({v + "cut in the first plane's rows", cut(data + (good.size() - data) / 5)});
        cases.push_back({v + "cut in the last plane's rows", cut(good.size() - 300)});
        cases.push_back({v + "cut one byte short", cut(good.size() - 1)});
        cases.push_back({v + "a row longer than any coding of it", setCount(170, 1000)});
        cases.push_back({v + "a row too short for its pixels", setCount(kHeight + 90, 3)});
        cases.push_back({v + "a row of no bytes", setCount(2 * kHeight + 250, 0)});
        if (width == 4) cases.push_back({v + "a count past 16 bits", setCount(kHeight + 20, 70000)});
    }
    const FileCase& rgb = kFiles[0];
    const Bytes plain = buildFile(kFiles[6]);
    const size_t plainData = tableAt(1);  // plain rows follow the compression code
    const Case plainCases[] = {
        {"plain rows cut in the first plane",
         Bytes(plain.begin(), plain.begin() + static_cast<long>(plainData + 5000))},
        {"plain rows cut in the last plane", Bytes(plain.begin(), plain.end() - 2000)},
    };
    std::vector<const Case*> all;
    for (const Case& c : cases) all.push_back(&c);
    for (const Case& c : plainCases) all.push_back(&c);
    for (const Case* each : all) {
        const Case& c = *each;
        SCOPED_TRACE(c.name);
        const LoadOutcome one = load(c.file, rgb.bitsPerPixel, 1);
        EXPECT_NE(one.result, RC_SUCCESS);
        LeakCheck leaks;
        expectSameOutcome(one, load(c.file, rgb.bitsPerPixel, 4));
        EXPECT_TRUE(leaks.clean()) << leaks.report();
    }
}

// A header claiming the largest row count a host's record can carry: the
// blocks of rows are counted without overflow, and the threads end the load
// as one thread does (the row counts run past the file).
TEST(ParallelLoad, TheLargestRowCountEndsAsOneThreadEnds) {
    const std::string path = std::string(PXTEST_SOURCE_DIR) + "/hostile/composite-rows-2147483647-in-blocks.psd";
    const BitmapHandle target = makeTarget(5, 0x7FFFFFFF, 24);
    LoadOutcome one, many;
    {
        Threads granted(1);
        one = runLoad(path, target);
    }
    {
        Threads granted(4);
        many = runLoad(path, target);
    }
    EXPECT_NE(one.result, RC_SUCCESS);
    expectSameOutcome(one, many);
}

TEST(ParallelLoad, TheHostsStopEndsTheLoadAtItsRow) {
    const Bytes file = buildFile(kFiles[0]);
    for (int32_t stopAt : {0, 63, 64, 150, static_cast<int32_t>(kHeight) - 1}) {
        SCOPED_TRACE(stopAt);
        LoadOptions options;
        options.stopAtRow = stopAt;
        options.stopResult = RC_WRITE_FAILED;
        LeakCheck leaks;
        const LoadOutcome out = load(file, 24, 4, options);
        EXPECT_EQ(out.result, RC_WRITE_FAILED);
        EXPECT_EQ(out.rows.size(), static_cast<size_t>(stopAt) + 1);
        EXPECT_TRUE(leaks.clean()) << leaks.report();
    }
}

struct Op {
    KrnTestOp op;
    const char* name;
    int32_t result;
};

void expectEveryFailureEndsTheLoad(const FileCase& kind, const std::vector<Op>& ops) {
    const TempFile file(buildFile(kind));
    const BitmapHandle target = makeTarget(kWidth, kHeight, kind.bitsPerPixel);
    const Threads granted(3);
    for (const Op& op : ops) {
        KrnTestReset();
        ASSERT_EQ(runLoad(file.path(), target).result, RC_SUCCESS);
        const int64_t calls = KrnTestCallCount(op.op);
        for (int64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE(testing::Message() << op.name << " " << n << " of " << calls);
            LeakCheck leaks;
            KrnTestReset();
            KrnTestFailAt(op.op, n, 0);
            const LoadOutcome out = runLoad(file.path(), target);
            KrnTestReset();
            EXPECT_EQ(out.result, op.result);
            EXPECT_LT(out.rows.size(), kHeight);
            for (size_t r = 0; r < out.rows.size(); ++r) ASSERT_EQ(out.rows[r].index, static_cast<int32_t>(r));
            EXPECT_TRUE(leaks.clean()) << leaks.report();
        }
    }
}

// Every allocation, read, seek and open of a threaded load fails in turn,
// the workers' included: the load ends with that failure's result, rows
// only in order and never all of them, everything given back.
TEST(ParallelLoad, EveryKernelFailureEndsTheLoadWithItsResult) {
    const std::vector<Op> ops = {
        {KRN_TEST_ALLOC, "allocation", RC_NO_MEMORY},
        {KRN_TEST_READ, "read", RC_READ_FAILED},
        {KRN_TEST_SEEK, "seek", RC_READ_FAILED},
        {KRN_TEST_OPEN, "open", RC_OPEN_FAILED},
    };
    // Converted on the workers; 4-byte counts and 16-bit samples placed through a plane row.
    for (const FileCase& kind : {fileKind("Lab"), fileKind("RGB 16-bit version 2")}) {
        SCOPED_TRACE(kind.name);
        expectEveryFailureEndsTheLoad(kind, ops);
    }
}

// Threads the kernel refuses, the first, a later one or all: the load
// goes on with the workers it has, or on the caller's thread, and
// delivers the same rows.
TEST(ParallelLoad, RefusedThreadsLeaveTheRowsAsTheyAre) {
    struct Case {
        const char* name;
        int64_t failAt;
        bool persistent;
    };
    const Case cases[] = {
        {"the first refused", 1, false},
        {"the third refused", 3, false},
        {"all refused", 1, true},
    };
    for (const FileCase& c : {kFiles[0], kFiles[5], kFiles[6]}) {
        const Bytes file = buildFile(c);
        const LoadOutcome one = load(file, c.bitsPerPixel, 1);
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << k.name);
            LeakCheck leaks;
            KrnTestReset();
            KrnTestFailAt(KRN_TEST_THREAD, k.failAt, k.persistent ? 1 : 0);
            const LoadOutcome many = load(file, c.bitsPerPixel, 4);
            KrnTestReset();
            expectSameOutcome(one, many);
            EXPECT_TRUE(leaks.clean()) << leaks.report();
        }
    }
}

}  // namespace
