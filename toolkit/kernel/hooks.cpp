// Accounting and fault injection for tests. Disarmed, a hook costs one
// relaxed increment and one relaxed load.
#include "kernel_api.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

struct OpHook {
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> failAt{0};  // call number that fails; 0 = disarmed
    std::atomic<bool> persistent{false};
};

OpHook gHooks[KRN_TEST_OP_COUNT];
std::atomic<int32_t> gShortReads{0};
std::atomic<int32_t> gOpenFiles{0};
// Read at every open: a lock keeps a patch whole while a test changes it.
std::mutex gViewMutex;
pxkrn::FileView gView;

bool validOp(KrnTestOp op) { return op >= 0 && op < KRN_TEST_OP_COUNT; }

}  // namespace

namespace pxkrn {

bool hookFails(KrnTestOp op) {
    OpHook& h = gHooks[op];
    int64_t call = h.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t at = h.failAt.load(std::memory_order_relaxed);
    if (at == 0) return false;
    if (call == at) return true;
    return call > at && h.persistent.load(std::memory_order_relaxed);
}

int32_t shortReadLimit() { return gShortReads.load(std::memory_order_relaxed); }

void noteOpenFile(int delta) { gOpenFiles.fetch_add(delta, std::memory_order_relaxed); }

FileView currentFileView() {
    std::lock_guard<std::mutex> lock(gViewMutex);
    return gView;
}

}  // namespace pxkrn

extern "C" {

PX_KERNEL_API int32_t KrnTestOpenFiles(void) { return gOpenFiles.load(); }

PX_KERNEL_API int64_t KrnTestCallCount(KrnTestOp op) { return validOp(op) ? gHooks[op].calls.load() : 0; }

PX_KERNEL_API void KrnTestFailAt(KrnTestOp op, int64_t n, int32_t persistent) {
    if (!validOp(op)) return;
    OpHook& h = gHooks[op];
    h.persistent.store(persistent != 0);
    h.failAt.store(n > 0 ? h.calls.load() + n : 0);
}

PX_KERNEL_API void KrnTestShortReads(int32_t maxBytes) { gShortReads.store(maxBytes > 0 ? maxBytes : 0); }

PX_KERNEL_API void KrnTestLimitFileLength(int64_t length) {
    std::lock_guard<std::mutex> lock(gViewMutex);
    gView.length = length < 0 ? -1 : length;
}

PX_KERNEL_API void KrnTestPatchFile(int64_t offset, const void* bytes, int32_t count) {
    std::lock_guard<std::mutex> lock(gViewMutex);
    if (count <= 0 || !bytes || offset < 0 || count > KRN_TEST_MAX_PATCH) {
        gView.patchCount = 0;
        return;
    }
    gView.patchAt = offset;
    gView.patchCount = count;
    std::memcpy(gView.patch, bytes, static_cast<size_t>(count));
}

PX_KERNEL_API void KrnTestReset(void) {
    {
        std::lock_guard<std::mutex> lock(gViewMutex);
        gView = pxkrn::FileView{};
    }
    for (OpHook& h : gHooks) {
        h.failAt.store(0);
        h.persistent.store(false);
        h.calls.store(0);
    }
    gShortReads.store(0);
}

}  // extern "C"
