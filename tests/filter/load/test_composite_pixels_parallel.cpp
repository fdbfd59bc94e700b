// The extension's pixel load of plain and run-length composites on the
// document's worker threads: the same rows, formats and ends as on one
// thread, damage, the host's stop and the kernel's failures included.
#include <gtest/gtest.h>
#include <px/extension.h>
#include <px/kernel_testing.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ext/document.h"
#include "load_host.h"
#include "psd_builder.h"

using namespace pxtest;

namespace {

// At 40 by 300 a plane holds 12000 bytes at 8 bits and 24000 at 16.
constexpr uint32_t kWidth = 40;
constexpr uint32_t kHeight = 300;  // many blocks of rows, more than the ring holds

// What one load gave the host, kept by value so that two loads can be compared after their
// documents are closed. It is also the callback's context.
struct Delivered {
    int32_t result = 0;
    PxPixelFormat format{};
    std::vector<uint32_t> indexes;
    Bytes bytes;
    // The default of -1 matches no row index, so the load runs to its end.
    int32_t stopAt = -1;  // the host fails this row
};

// Copies each row out during the call, so the comparison needs no row pointer later. The row is
// recorded before the stop is checked: a stop at row 63 leaves 64 indexes, 0 to 63.
int32_t keepRow(void* context, const PxPixelFormat* format, const void* row, uint32_t index) {
    auto* out = static_cast<Delivered*>(context);
    out->format = *format;
    out->indexes.push_back(index);
    const auto* p = static_cast<const uint8_t*>(row);
    out->bytes.insert(out->bytes.end(), p, p + format->rowBytes);
    return static_cast<int32_t>(index) == out->stopAt ? RC_WRITE_FAILED : RC_SUCCESS;
}

struct Ask {
    int32_t sample = 0;
    int32_t space = PX_SPACE_DISPLAY;
    uint32_t flags = 0;
};

// Opens, loads and closes one document, and returns the open's result if that failed, else the
// load's. The thread count goes in with the open, not with the pixel request. The callback writes
// rows into the same object that takes the result.
Delivered deliver(const std::string& path, const Ask& ask, int32_t threads, int32_t stopAt = -1) {
    Delivered out;
    out.stopAt = stopAt;
    PxOpenRequest open{};
    open.structSize = sizeof open;
    open.fileName = path.c_str();
    open.threads = threads;
    PxDocument* doc = nullptr;
    out.result = pxpsd::openDocument(open, doc);
    // A failed open returns here without a close, so the callers' leak checks also cover what the
    // open itself took.
    if (out.result != RC_SUCCESS) return out;
    PxPixelRequest request{};
    request.structSize = sizeof request;
    request.source = PX_SOURCE_COMPOSITE;
    request.sampleFormat = ask.sample;
    request.space = ask.space;
    request.flags = ask.flags;
    request.rowCallback = keepRow;
    request.context = &out;
    request.format.structSize = sizeof request.format;
    out.result = pxpsd::loadPixels(*doc, request);
    pxpsd::closeDocument(doc);
    return out;
}

// Samples with runs and literals of every length, different in every plane.
Bytes plane(size_t bytes, uint32_t seed) {
    Bytes p(bytes);
    // The state depends on the seed alone, so a plane has the same bytes in every run and both
    // loads of a comparison see equal data.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < p.size();) {
        state = state * 1103515245u + 12345u;
        const size_t run = 1 + (state >> 16) % 7;
        const uint8_t value = static_cast<uint8_t>(state >> 24);
        const bool repeat = (state >> 8) & 1;
        // Literals step by 37 and k is at most 6, so the largest step is 222 and no value repeats
        // within a literal run. The second bound cuts the last run at the end of the plane.
        for (size_t k = 0; k < run && i < p.size(); ++k, ++i)
            p[i] = repeat ? value : static_cast<uint8_t>(value + k * 37);
    }
    return p;
}

// One composite to build. The channel count includes alpha, so RGB with merged alpha has 4, and
// the depth is in bits per sample.
struct DocCase {
    const char* name;
    int16_t mode;
    int16_t channels;
    int16_t depth;
    bool raw = false;
    uint16_t version = 1;
    bool mergedAlpha = false;
};

Bytes buildDoc(const DocCase& c) {
    PsdBuilder b;
    b.mode = c.mode;
    b.channels = c.channels;
    b.depth = c.depth;
    b.version = c.version;
    b.rows = kHeight;
    b.columns = kWidth;
    // In the PSD format a negative layer count marks the first extra channel as the merged image's
    // transparency.
    if (c.mergedAlpha) b.layerCountOverride = -1;
    // Indexed colour needs its palette. The third component wraps at 256: entry 100 is 100, 155,
    // 188.
    if (c.mode == 2) {
        std::vector<std::array<uint8_t, 3>> entries;
        for (int i = 0; i < 256; ++i)
            entries.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
        b.palette(entries);
    }
    const size_t planeBytes = static_cast<size_t>(kHeight) * kWidth * static_cast<size_t>(c.depth / 8);
    std::vector<Bytes> planes;
    // Each plane gets its own seed, so planes taken in the wrong order would show up as different
    // bytes.
    for (int16_t k = 0; k < c.channels; ++k) planes.push_back(plane(planeBytes, static_cast<uint32_t>(k + 1)));
    if (c.raw) b.rawPlanes(planes);
    else b.rlePlanes(planes);
    return b.build();
}

// Holds for failed loads too: the result, the rows before the failure and their format must all
// agree. The size assertion leaves only this helper, and the caller goes on.
void expectSame(const Delivered& one, const Delivered& many) {
    EXPECT_EQ(many.result, one.result);
    EXPECT_EQ(many.indexes, one.indexes);
    ASSERT_EQ(many.bytes.size(), one.bytes.size());
    EXPECT_TRUE(many.bytes == one.bytes);
    EXPECT_EQ(many.format.rowBytes, one.format.rowBytes);
    EXPECT_EQ(many.format.channels, one.format.channels);
    EXPECT_EQ(many.format.sampleFormat, one.format.sampleFormat);
}

const DocCase kRgb{"RGB", 3, 3, 8};
const DocCase kRgb16{"RGB 16-bit", 3, 3, 16};

// Every shaping of the rows (direct, widened, narrowed, floats, grey into
// RGB, un-matted, palette, converted, stored) over plain, run-length and
// version-2 rows.
TEST(ParallelLoadPixels, RowsMatchTheOneThreadLoad) {
    const DocCase docs[] = {
        kRgb,
        kRgb16,
        {"RGB with merged alpha", 3, 4, 8, false, 1, true},
        {"RGB 16-bit with merged alpha", 3, 4, 16, false, 1, true},
        {"grey", 1, 1, 8},
        {"grey 16-bit", 1, 1, 16},
        {"indexed", 2, 1, 8},
        {"CMYK", 4, 4, 8},
        {"CMYK 16-bit", 4, 4, 16},
        {"Lab", 9, 3, 8},
        {"plain RGB", 3, 3, 8, true},
        {"plain RGB 16-bit", 3, 3, 16, true},
        {"RGB version 2", 3, 3, 8, false, 2},
        {"RGB 16-bit version 2", 3, 3, 16, false, 2},
    };
    const Ask asks[] = {
        {},
        {PX_SAMPLE_U8, PX_SPACE_RGB, PX_PIXELS_ALPHA},
        {PX_SAMPLE_U16, PX_SPACE_DISPLAY, PX_PIXELS_ALPHA | PX_PIXELS_UNMATTE},
        {PX_SAMPLE_F32, PX_SPACE_RGB},
        {PX_SAMPLE_U8, PX_SPACE_STORED, PX_PIXELS_ALPHA},
        {PX_SAMPLE_U16, PX_SPACE_STORED},
    };
    for (const DocCase& d : docs) {
        const TempFile file(buildDoc(d));
        for (size_t a = 0; a < std::size(asks); ++a) {
            const Delivered one = deliver(file.path(), asks[a], 1);
            // The reference must succeed with all 300 rows, or two loads failing alike would pass
            // as equal.
            ASSERT_EQ(one.result, RC_SUCCESS) << d.name << ", request " << a;
            ASSERT_EQ(one.indexes.size(), kHeight);
            for (int32_t threads : {2, 5, 16}) {
                SCOPED_TRACE(testing::Message() << d.name << ", request " << a << ", " << threads << " threads");
                LeakCheck leaks;
                // Clears the call counts, so that the thread count checked below belongs to this
                // load alone.
                KrnTestReset();
                expectSame(one, deliver(file.path(), asks[a], threads));
                // The workers ran: the rows did not come from the one-thread path.
                EXPECT_GT(KrnTestCallCount(KRN_TEST_THREAD), 0);
                EXPECT_TRUE(leaks.clean()) << leaks.report();
            }
        }
    }
}

// Damage ends the load with the one-thread result after the same rows.
TEST(ParallelLoadPixels, DamagedFilesEndAsOnOneThread) {
    for (const DocCase& d : {kRgb, kRgb16}) {
        const Bytes good = buildDoc(d);
        // 40 is the 26-byte header, three empty sections of a 4-byte length each, and the 2-byte
        // compression code.
        const size_t table = 40;  // the row byte counts follow the compression code
        // Overwrites one big-endian count in a fresh copy. Entries run plane by plane, so kHeight
        // + 90 is row 90 of the second plane. The 2-byte step fits version 1 only, as version 2
        // counts take 4 bytes.
        auto setCount = [&](size_t entry, uint16_t count) {
            Bytes f = good;
            f[table + 2 * entry] = static_cast<uint8_t>(count >> 8);
            f[table + 2 * entry + 1] = static_cast<uint8_t>(count);
            return f;
        };
        auto cut = [&](size_t size) { return Bytes(good.begin(), good.begin() + static_cast<long>(size)); };
        const struct {
            const char* name;
            Bytes file;
        } cases[] = {
            {"cut in the last plane's counts", cut(table + 2 * (2 * kHeight + 200))},
            {"cut in the first plane's rows", cut(good.size() * 2 / 5)},
            {"cut one byte short", cut(good.size() - 1)},
            {"a row longer than any coding of it", setCount(170, 60000)},
            {"a row too short for its pixels", setCount(kHeight + 90, 3)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << d.name << ": " << c.name);
            const TempFile file(c.file);
            const Delivered one = deliver(file.path(), {}, 1);
            // Proves that the damage is noticed at all; which error it gives is left to the
            // one-thread load.
            EXPECT_NE(one.result, RC_SUCCESS);
            LeakCheck leaks;
            expectSame(one, deliver(file.path(), {}, 4));
            EXPECT_TRUE(leaks.clean()) << leaks.report();
        }
    }
}

TEST(ParallelLoadPixels, TheHostsStopEndsTheLoadAtItsRow) {
    const TempFile file(buildDoc(kRgb16));
    // The last stop, row 299, comes after all the rows were delivered, and the load must still
    // report the host's code instead of success.
    for (int32_t stopAt : {0, 63, 150, static_cast<int32_t>(kHeight) - 1}) {
        SCOPED_TRACE(stopAt);
        LeakCheck leaks;
        const Delivered out = deliver(file.path(), {}, 4, stopAt);
        EXPECT_EQ(out.result, RC_WRITE_FAILED);
        // Rows after the stop must not reach the host, even if workers had already prepared them.
        EXPECT_EQ(out.indexes.size(), static_cast<size_t>(stopAt) + 1);
        EXPECT_TRUE(leaks.clean()) << leaks.report();
    }
}

// Every allocation, read, seek and open fails in turn, the workers'
// included: the load ends with its result, rows only in order and never
// all of them, everything given back.
TEST(ParallelLoadPixels, EveryKernelFailureEndsTheLoadWithItsResult) {
    const struct {
        KrnTestOp op;
        const char* name;
        int32_t result;
    } ops[] = {
        {KRN_TEST_ALLOC, "allocation", RC_NO_MEMORY},
        {KRN_TEST_READ, "read", RC_READ_FAILED},
        {KRN_TEST_SEEK, "seek", RC_READ_FAILED},
        {KRN_TEST_OPEN, "open", RC_OPEN_FAILED},
    };
    // Shaped on the workers: un-matted 16-bit samples, and CMYK converted.
    const DocCase kinds[] = {{"RGB 16-bit with merged alpha", 3, 4, 16, false, 1, true}, {"CMYK", 4, 4, 8}};
    const Ask ask{PX_SAMPLE_U16, PX_SPACE_DISPLAY, PX_PIXELS_ALPHA | PX_PIXELS_UNMATTE};
    for (const DocCase& kind : kinds) {
        const TempFile file(buildDoc(kind));
        for (const auto& op : ops) {
            KrnTestReset();
            // A load without failures counts the calls of this operation. The loop then fails each
            // in turn, which needs every run to make at least that many calls, however the threads
            // interleave.
            ASSERT_EQ(deliver(file.path(), ask, 3).result, RC_SUCCESS);
            const int64_t calls = KrnTestCallCount(op.op);
            for (int64_t n = 1; n <= calls; ++n) {
                SCOPED_TRACE(testing::Message() << kind.name << ", " << op.name << " " << n << " of " << calls);
                LeakCheck leaks;
                KrnTestReset();
                KrnTestFailAt(op.op, n, 0);
                const Delivered out = deliver(file.path(), ask, 3);
                // Drops the planned failure once the load is over, before the checks and the next
                // round.
                KrnTestReset();
                EXPECT_EQ(out.result, op.result);
                // Even a failure late in the load must hold back at least the last row.
                EXPECT_LT(out.indexes.size(), kHeight);
                // Indexes equal to their positions mean that rows start at 0 with no gap, repeat
                // or swap.
                for (size_t r = 0; r < out.indexes.size(); ++r) ASSERT_EQ(out.indexes[r], r);
                EXPECT_TRUE(leaks.clean()) << leaks.report();
            }
        }
    }
}

}  // namespace
