/*
 * Checks that started threads run their function and that refused ones do not, counting runs in an
 * atomic and live allocations against a baseline taken first. Joining is what gives a thread's
 * block back, so the count must then return to the baseline.
 */
#include <atomic>

#include "kernel_fixture.h"

namespace {

using pxkrntest::KernelTest;

void addOne(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST_F(KernelTest, StartedThreadsRunAndAreGivenBackWhenJoined) {
    const int64_t blocks = KrnTestLiveAllocations();
    std::atomic<int> calls{0};
    KrnThread* threads[4] = {};
    for (KrnThread*& t : threads) ASSERT_EQ(KrnStartThread(addOne, &calls, &t), RC_SUCCESS);
    EXPECT_EQ(KrnTestLiveAllocations(), blocks + 4);
    for (KrnThread* t : threads) KrnJoinThread(t);
    KrnJoinThread(nullptr);
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(KrnTestLiveAllocations(), blocks);
}

// Only the thread hook refuses a thread: a failing allocation stays the
// no-memory result of the call that asked for memory.
TEST_F(KernelTest, RefusedThreadsNeverRun) {
    const int64_t blocks = KrnTestLiveAllocations();
    std::atomic<int> calls{0};
    // Starts non-null, so the null check below proves that the refused call cleared it.
    KrnThread* t = reinterpret_cast<KrnThread*>(&calls);
    KrnTestFailAt(KRN_TEST_THREAD, 1, 0);
    EXPECT_EQ(KrnStartThread(addOne, &calls, &t), RC_NO_MEMORY);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(KrnTestLiveAllocations(), blocks);
    KrnTestReset();
    KrnTestFailAt(KRN_TEST_ALLOC, 1, 1);
    // The result is kept and the hook reset before the assertion, since a failed ASSERT leaves the
    // test at once and would skip the reset.
    const int32_t rc = KrnStartThread(addOne, &calls, &t);
    KrnTestReset();
    ASSERT_EQ(rc, RC_SUCCESS);
    KrnJoinThread(t);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(KrnTestLiveAllocations(), blocks);
    EXPECT_EQ(KrnStartThread(nullptr, nullptr, &t), RC_BAD_PARAMETER);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(KrnStartThread(addOne, nullptr, nullptr), RC_BAD_PARAMETER);
}

}  // namespace
