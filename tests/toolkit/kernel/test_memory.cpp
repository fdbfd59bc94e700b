/*
 * Checks the memory services through their live counters, their configurable limits and the
 * allocation fault hook. Bitmap storage goes through the same counters and faults as plain blocks
 * but has a size limit of its own. Limits outlive the calls that set them, so the test that
 * changes them restores them through a guard object.
 */
#include "kernel_fixture.h"

#include <cstring>
#include <set>

namespace {

using pxkrntest::KernelTest;

// Restores the default limits when a test changed them.
struct LimitsGuard {
    KrnLimits saved;
    LimitsGuard() { KrnGetLimits(&saved); }
    ~LimitsGuard() { KrnSetLimits(&saved); }
};

TEST_F(KernelTest, AllocationsAreCounted) {
    // Other blocks may already be live, so the checks below are relative to this baseline.
    int64_t blocks = KrnTestLiveAllocations(), bytes = KrnTestLiveBytes();
    void* a = KrnAlloc(1000);
    void* b = KrnAlloc(24);
    ASSERT_TRUE(a && b);
    std::memset(a, 0x5a, 1000);
    EXPECT_EQ(KrnTestLiveAllocations(), blocks + 2);
    // The counter takes the requested sizes, 1000 + 24 = 1024, with no overhead added.
    EXPECT_EQ(KrnTestLiveBytes(), bytes + 1024);
    EXPECT_GE(KrnTestPeakBytes(), bytes + 1024);
    KrnFree(a);
    EXPECT_EQ(KrnTestLiveBytes(), bytes + 24);
    KrnFree(b);
    KrnFree(nullptr);
    EXPECT_EQ(KrnTestLiveAllocations(), blocks);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
}

TEST_F(KernelTest, ZeroSizedBlocksAreDistinct) {
    std::set<void*> seen;
    void* blocks[4];
    for (void*& p : blocks) {
        p = KrnAlloc(0);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(seen.insert(p).second);
    }
    // Freed only after all four were compared, because a freed address may be handed out again.
    for (void* p : blocks) KrnFree(p);
}

TEST_F(KernelTest, LimitsBoundAllocationsAndBitmaps) {
    LimitsGuard guard;
    KrnLimits limits;
    KrnGetLimits(&limits);
    EXPECT_EQ(limits.maxAllocation, uint64_t{1} << 30);
    EXPECT_EQ(limits.maxBitmapBytes, uint64_t{2} << 30);
    EXPECT_EQ(KrnAlloc(UINT32_MAX), nullptr) << "above the default block limit";

    // The first limit is for single blocks, the second for bitmaps. A 64 by 64 bitmap at 8 bits
    // takes 4096 bytes and passes although it exceeds the block limit of 1000.
    KrnLimits small{1000, 4096};
    KrnSetLimits(&small);
    void* p = KrnAlloc(1000);
    EXPECT_NE(p, nullptr);
    KrnFree(p);
    EXPECT_EQ(KrnAlloc(1001), nullptr);

    BitmapHandle bm;
    ASSERT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, 64, 64, 8), RC_SUCCESS);
    EXPECT_EQ(KrnAllocateBitmap(&bm, 1), RC_SUCCESS) << "exactly 4096 bytes";
    KrnFreeBitmap(&bm);
    // One more row of 64 bytes makes 4160, just over the limit.
    ASSERT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, 64, 65, 8), RC_SUCCESS);
    EXPECT_EQ(KrnAllocateBitmap(&bm, 1), RC_BAD_PARAMETER);
    EXPECT_EQ(bm.flags & PX_BITMAP_OWNS_STORAGE, 0);
    EXPECT_EQ(bm.pixels, nullptr);
}

TEST_F(KernelTest, AllocationFaultInjection) {
    KrnTestFailAt(KRN_TEST_ALLOC, 2, 0);
    void* a = KrnAlloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(KrnAlloc(8), nullptr);
    void* c = KrnAlloc(8);
    EXPECT_NE(c, nullptr);
    KrnFree(a);
    KrnFree(c);

    // Bitmap storage counts as an allocation, and its failure is reported.
    BitmapHandle bm;
    ASSERT_EQ(KrnInitBitmap(&bm, PX_BITMAP_STRUCT_SIZE, 10, 10, 24), RC_SUCCESS);
    KrnTestFailAt(KRN_TEST_ALLOC, 1, 1);
    EXPECT_EQ(KrnAllocateBitmap(&bm, 1), RC_NO_MEMORY);
    EXPECT_EQ(KrnAlloc(1), nullptr) << "persistent";
    KrnTestFailAt(KRN_TEST_ALLOC, 0, 0);
    int64_t live = KrnTestLiveAllocations();
    ASSERT_EQ(KrnAllocateBitmap(&bm, 1), RC_SUCCESS);
    EXPECT_EQ(KrnTestLiveAllocations(), live + 1);
    // Three plain blocks, the failed bitmap, the failed single byte and the final bitmap make six;
    // failures count, and re-arming the fault does not clear the counter.
    EXPECT_EQ(KrnTestCallCount(KRN_TEST_ALLOC), 6);
    KrnFreeBitmap(&bm);
}

}  // namespace
