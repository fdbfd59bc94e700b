// Resource limits: the largest single block and the largest bitmap storage.
#include "kernel_api.h"

#include <atomic>

namespace {

constexpr uint64_t kDefaultMaxAllocation = uint64_t{1} << 30;
constexpr uint64_t kDefaultMaxBitmapBytes = uint64_t{2} << 30;

std::atomic<uint64_t> gMaxAllocation{kDefaultMaxAllocation};
std::atomic<uint64_t> gMaxBitmapBytes{kDefaultMaxBitmapBytes};

}  // namespace

namespace pxkrn {

uint64_t maxAllocation() { return gMaxAllocation.load(std::memory_order_relaxed); }
uint64_t maxBitmapBytes() { return gMaxBitmapBytes.load(std::memory_order_relaxed); }

}  // namespace pxkrn

extern "C" {

PX_KERNEL_API void KrnGetLimits(KrnLimits* limits) {
    if (!limits) return;
    limits->maxAllocation = gMaxAllocation.load();
    limits->maxBitmapBytes = gMaxBitmapBytes.load();
}

PX_KERNEL_API void KrnSetLimits(const KrnLimits* limits) {
    if (!limits) return;
    gMaxAllocation.store(limits->maxAllocation);
    gMaxBitmapBytes.store(limits->maxBitmapBytes);
}

}  // extern "C"
