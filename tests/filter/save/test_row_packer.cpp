// Rows packed on worker threads: the packed rows one thread makes, in
// order, whatever the count of threads and batches; a failing fetch or put
// ends the packing with its result and nothing after it is put; refused
// threads and memory end cleanly.
#include <gtest/gtest.h>

#include <px/kernel.h>
#include <px/kernel_testing.h>
#include <px/results.h>

#include <cstdint>
#include <vector>

#include "save/encoder.h"
#include "save/row_packer.h"
#include "save_host.h"

namespace {

using pxtest::Bytes;

// Rows with runs and literals of many lengths, every row different.
Bytes rowOf(uint64_t index, uint64_t bytes) {
    Bytes row(bytes);
    // The multiplier is odd, so two indexes below 2^32 never start from the same state, and one
    // index gives the same row on each call, which lets the expected bytes be rebuilt later.
    uint32_t state = static_cast<uint32_t>(index) * 2654435761u + 7;
    for (size_t i = 0; i < row.size();) {
        state = state * 1103515245u + 12345u;
        const size_t run = 1 + (state >> 16) % 9;
        const bool repeat = (state >> 9) & 1;
        // A run has at most 9 bytes, so the steps reach 31 * 8 = 248 and no value comes back
        // inside a literal. A state with top byte 0x10 gives 0x10, 0x2F, 0x4E and so on, or 0x10
        // throughout when the repeat bit is set.
        for (size_t k = 0; k < run && i < row.size(); ++k, ++i)
            row[i] = static_cast<uint8_t>(repeat ? state >> 24 : (state >> 24) + 31 * k);
    }
    return row;
}

// No lock guards the vectors, so the packer must not run two fetches or two puts at once. A fetch
// may overlap a put, since fetch changes only fetched, and put changes only putOrder and packed.
struct Recorder : pxpsd::PackedRowStream {
    uint64_t rowBytes = 0;
    int64_t failFetchAt = -1, failPutAt = -1;
    std::vector<uint64_t> fetched;
    std::vector<uint64_t> putOrder;
    std::vector<Bytes> packed;
    int32_t fetch(uint64_t index, uint8_t* row) override {
        fetched.push_back(index);
        if (static_cast<int64_t>(index) == failFetchAt) return RC_READ_FAILED;
        // rowBytes has to equal the row length handed to packRowsInParallel, because this copies
        // rowBytes bytes into the packer's buffer without knowing its size.
        const Bytes r = rowOf(index, rowBytes);
        std::copy(r.begin(), r.end(), row);
        return RC_SUCCESS;
    }
    int32_t put(uint64_t index, const uint8_t* bytes, int32_t size) override {
        // Checked before recording, so a refused row never shows up in putOrder.
        if (static_cast<int64_t>(index) == failPutAt) return RC_WRITE_FAILED;
        putOrder.push_back(index);
        packed.emplace_back(bytes, bytes + size);
        return RC_SUCCESS;
    }
};

Bytes packAlone(uint64_t index, uint64_t rowBytes) {
    const Bytes row = rowOf(index, rowBytes);
    Bytes out(2 * rowBytes + 2);
    out.resize(static_cast<size_t>(pxpsd::packRow(row.data(), static_cast<int32_t>(rowBytes), out.data())));
    return out;
}

void expectRowsInOrder(const Recorder& r, uint64_t rows) {
    // The size check comes first because the loop indexes both vectors up to rows. It leaves this
    // helper only; the caller goes on to its own checks.
    ASSERT_EQ(r.putOrder.size(), rows);
    for (uint64_t i = 0; i < rows; ++i) {
        ASSERT_EQ(r.putOrder[i], i);
        ASSERT_EQ(r.packed[i], packAlone(i, r.rowBytes)) << "row " << i;
    }
}

TEST(RowPacker, PacksAsOneThreadDoesInOrder) {
    struct Case {
        uint64_t rows, rowBytes;
    };
    // One batch and a few, a last batch of one row, rows of one byte.
    const Case cases[] = {{300, 40}, {1000, 40}, {513, 97}, {2000, 1}, {40, 70000}};
    for (const Case& c : cases) {
        for (int32_t threads : {1, 2, 3, 16}) {
            SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.rowBytes << ", " << threads << " threads");
            const int64_t live = KrnTestLiveAllocations();
            Recorder r;
            r.rowBytes = c.rowBytes;
            ASSERT_EQ(pxpsd::packRowsInParallel(r, c.rows, c.rowBytes, threads), RC_SUCCESS);
            expectRowsInOrder(r, c.rows);
            EXPECT_EQ(KrnTestLiveAllocations(), live);
        }
    }
}

TEST(RowPacker, AFailureEndsThePackingWithNothingPutAfterIt) {
    struct Case {
        const char* name;
        int64_t fetchAt, putAt;
        int32_t result;
    };
    const Case cases[] = {
        {"first fetch", 0, -1, RC_READ_FAILED},
        {"fetch in a later batch", 700, -1, RC_READ_FAILED},
        {"last fetch", 999, -1, RC_READ_FAILED},
        {"first put", -1, 0, RC_WRITE_FAILED},
        {"put in a later batch", -1, 613, RC_WRITE_FAILED},
        {"last put", -1, 999, RC_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        for (int32_t threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            const int64_t live = KrnTestLiveAllocations();
            Recorder r;
            r.rowBytes = 40;
            r.failFetchAt = c.fetchAt;
            r.failPutAt = c.putAt;
            EXPECT_EQ(pxpsd::packRowsInParallel(r, 1000, 40, threads), c.result);
            // The failing index is also the number of rows that must have been put: a fetch
            // refused at 700 still requires rows 0 to 699, including those fetched just before it
            // and not yet put.
            const uint64_t end = static_cast<uint64_t>(c.fetchAt >= 0 ? c.fetchAt : c.putAt);
            expectRowsInOrder(r, end);
            EXPECT_EQ(KrnTestLiveAllocations(), live);
        }
    }
}

TEST(RowPacker, RefusedThreadsAndMemoryEndCleanly) {
    const int64_t live = KrnTestLiveAllocations();
    // n counts thread starts from 1; the second value refuses that start alone (0) or that one and
    // those after it (1). Either way the packing must still succeed with every row in order.
    for (const auto& [n, persistent] : {std::pair<int64_t, int32_t>{1, 1}, {1, 0}, {3, 0}}) {
        SCOPED_TRACE(testing::Message() << "thread " << n << (persistent ? " on" : ""));
        Recorder r;
        r.rowBytes = 40;
        KrnTestReset();
        KrnTestFailAt(KRN_TEST_THREAD, n, persistent);
        EXPECT_EQ(pxpsd::packRowsInParallel(r, 1000, 40, 4), RC_SUCCESS);
        KrnTestReset();
        expectRowsInOrder(r, 1000);
        EXPECT_EQ(KrnTestLiveAllocations(), live);
    }
    KrnTestReset();
    {
        Recorder r;
        r.rowBytes = 40;
        ASSERT_EQ(pxpsd::packRowsInParallel(r, 1000, 40, 4), RC_SUCCESS);
    }
    // Read before the next reset, the count of one undisturbed run sets how far the loop below
    // goes.
    const int64_t allocations = KrnTestCallCount(KRN_TEST_ALLOC);
    for (int64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        Recorder r;
        r.rowBytes = 40;
        KrnTestReset();
        KrnTestFailAt(KRN_TEST_ALLOC, n, 0);
        const int32_t rc = pxpsd::packRowsInParallel(r, 1000, 40, 4);
        KrnTestReset();
        // Unlike a refused thread, a single refused allocation must end the call with
        // RC_NO_MEMORY.
        EXPECT_EQ(rc, RC_NO_MEMORY);
        EXPECT_EQ(KrnTestLiveAllocations(), live);
    }
}

}  // namespace
