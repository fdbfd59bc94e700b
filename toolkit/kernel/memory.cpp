// Accounted memory over malloc. A 16-byte header before each block keeps its
// size (and keeps the caller's block aligned as malloc's is), so that KrnFree
// can update the live counters.
#include "kernel_api.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

struct alignas(16) BlockHeader {
    uint64_t size;
    uint64_t magic;
};

constexpr uint64_t kLiveMagic = 0x4b524e424c4f434bULL;  // "KRNBLOCK"
constexpr uint64_t kFreedMagic = 0x4b524e4652454544ULL;

std::atomic<int64_t> gLiveBlocks{0};
std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};

void noteAllocated(uint64_t size) {
    gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    int64_t now =
        gLiveBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
    int64_t peak = gPeakBytes.load(std::memory_order_relaxed);
    while (now > peak && !gPeakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

namespace pxkrn {

namespace {

// calloc, not malloc and memset: large blocks come from the system already
// zero, and an image-sized memset would touch every page before the caller
// writes a row.
void* allocateBlock(uint64_t size, uint64_t limit, bool zeroed, bool hooked = true) {
    if (hooked && hookFails(KRN_TEST_ALLOC)) return nullptr;
    if (size > limit || size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    const size_t total = sizeof(BlockHeader) + static_cast<size_t>(size);
    void* raw = zeroed ? std::calloc(1, total) : std::malloc(total);
    if (!raw) return nullptr;
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    header->magic = kLiveMagic;
    noteAllocated(size);
    return header + 1;
}

}  // namespace

void* allocate(uint64_t size, uint64_t limit) { return allocateBlock(size, limit, false); }

void* allocateZeroed(uint64_t size, uint64_t limit) { return allocateBlock(size, limit, true); }

void* allocateRecord(uint64_t size) { return allocateBlock(size, maxAllocation(), false, false); }

void release(void* block) {
    if (!block) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    // A block that is not ours (or freed twice) is left alone rather than
    // corrupting the heap; sanitizers report the caller's mistake.
    if (header->magic != kLiveMagic) return;
    header->magic = kFreedMagic;
    gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    gLiveBytes.fetch_sub(static_cast<int64_t>(header->size), std::memory_order_relaxed);
    std::free(header);
}

uint64_t blockSize(const void* block) {
    if (!block) return 0;
    const BlockHeader* header = static_cast<const BlockHeader*>(block) - 1;
    return header->magic == kLiveMagic ? header->size : 0;
}

}  // namespace pxkrn

extern "C" {

PX_KERNEL_API void* KrnAlloc(uint32_t size) { return pxkrn::allocate(size, pxkrn::maxAllocation()); }

PX_KERNEL_API void KrnFree(void* block) { pxkrn::release(block); }

PX_KERNEL_API int64_t KrnTestLiveAllocations(void) { return gLiveBlocks.load(); }
PX_KERNEL_API int64_t KrnTestLiveBytes(void) { return gLiveBytes.load(); }
PX_KERNEL_API int64_t KrnTestPeakBytes(void) { return gPeakBytes.load(); }
PX_KERNEL_API void KrnTestResetPeak(void) { gPeakBytes.store(gLiveBytes.load()); }

}  // extern "C"
