// The worker threads a host grants the modules it loads.
#include "kernel_api.h"

#include <atomic>

namespace {

std::atomic<int32_t> gThreads{1};

}  // namespace

extern "C" {

PX_KERNEL_API void KrnSetThreadCount(int32_t threads) { gThreads.store(threads > 1 ? threads : 1); }

PX_KERNEL_API int32_t KrnGetThreadCount(void) { return gThreads.load(); }

}  // extern "C"
