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

TEST_F(KernelTest, RefusedThreadsNeverRun) {
    struct Case {
        KrnTestOp op;
        const char* name;
    };
    for (const Case& c : {Case{KRN_TEST_THREAD, "thread"}, Case{KRN_TEST_ALLOC, "record"}}) {
        SCOPED_TRACE(c.name);
        const int64_t blocks = KrnTestLiveAllocations();
        std::atomic<int> calls{0};
        KrnThread* t = reinterpret_cast<KrnThread*>(&calls);
        KrnTestFailAt(c.op, 1, 0);
        EXPECT_EQ(KrnStartThread(addOne, &calls, &t), RC_NO_MEMORY);
        KrnTestReset();
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(calls.load(), 0);
        EXPECT_EQ(KrnTestLiveAllocations(), blocks);
    }
    KrnThread* t = nullptr;
    EXPECT_EQ(KrnStartThread(nullptr, nullptr, &t), RC_BAD_PARAMETER);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(KrnStartThread(addOne, nullptr, nullptr), RC_BAD_PARAMETER);
}

}  // namespace
