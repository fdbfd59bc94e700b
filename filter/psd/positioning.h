// Positioning for readers that walk a file by the lengths it stores. A seek
// that fails leaves the file where it was, so the next read would take bytes
// from the wrong place and pass for success; these helpers report such a
// seek as the read failure it stands for.
#pragma once

#include <px/results.h>

#include <cstdint>

#include "psd/stream.h"

namespace pxpsd {

inline int32_t seekTo(FileReader& in, int64_t position) {
    // A failed seek answers -1, which must not pass for reaching position -1.
    if (position < 0) return RC_READ_FAILED;
    return in.seek(position) == position ? RC_SUCCESS : RC_READ_FAILED;
}

// Lengths from the file come in as unsigned 32-bit values widened to 64
// bits: a length of 2 GiB or more cannot describe bytes the kernel can
// reach, so its skip fails rather than stepping back over what was read.
inline int32_t skipBytes(FileReader& in, int64_t count) {
    if (count == 0) return RC_SUCCESS;
    return in.skip(count) < 0 ? RC_READ_FAILED : RC_SUCCESS;
}

inline int32_t tellPosition(FileReader& in, int64_t& position) {
    position = in.tell();
    return position < 0 ? RC_READ_FAILED : RC_SUCCESS;
}

}  // namespace pxpsd
