// The worker threads a host grants the modules it loads, and the threads
// the modules start within that grant.
#include "kernel_api.h"

#include <atomic>
#include <new>
#include <thread>

namespace {

std::atomic<int32_t> gThreads{1};

}  // namespace

struct KrnThread {
    std::thread thread;
};

extern "C" {

PX_KERNEL_API void KrnSetThreadCount(int32_t threads) { gThreads.store(threads > 1 ? threads : 1); }

PX_KERNEL_API int32_t KrnGetThreadCount(void) { return gThreads.load(); }

PX_KERNEL_API int32_t KrnStartThread(KrnThreadFn fn, void* arg, KrnThread** thread) {
    if (thread == nullptr) return RC_BAD_PARAMETER;
    *thread = nullptr;
    if (fn == nullptr) return RC_BAD_PARAMETER;
    if (pxkrn::hookFails(KRN_TEST_THREAD)) return RC_NO_MEMORY;
    // Refusals come from the thread hook alone, so that a failing
    // allocation means what it means everywhere else: no memory.
    void* memory = pxkrn::allocateRecord(sizeof(KrnThread));
    if (memory == nullptr) return RC_NO_MEMORY;
    KrnThread* record = new (memory) KrnThread;
    try {
        record->thread = std::thread(fn, arg);
    } catch (...) {  // the system's refusal, or no memory for the thread's state
        record->~KrnThread();
        pxkrn::release(memory);
        return RC_NO_MEMORY;
    }
    *thread = record;
    return RC_SUCCESS;
}

PX_KERNEL_API void KrnJoinThread(KrnThread* thread) {
    if (thread == nullptr) return;
    if (thread->thread.joinable()) thread->thread.join();
    thread->~KrnThread();
    pxkrn::release(thread);
}

}  // extern "C"
