// zlib takes its memory from the kernel, like everything in the module:
// the allocator pair every inflate and deflate stream is given.
#pragma once

#include <px/kernel.h>

#include <zlib.h>

#include <cstdint>

namespace pxpsd {

inline voidpf zlibKernelAlloc(voidpf, uInt items, uInt size) {
    const uint64_t bytes = uint64_t{items} * size;
    if (bytes > UINT32_MAX) return Z_NULL;
    return KrnAlloc(static_cast<uint32_t>(bytes));
}

inline void zlibKernelFree(voidpf, voidpf block) { KrnFree(block); }

}  // namespace pxpsd
