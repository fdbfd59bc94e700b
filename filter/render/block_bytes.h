// A tagged block's data read into memory for the descriptor and record
// readers, as far as a bound, with 8 spare bytes after it so that a
// reader may load a whole field at the end.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/guards.h"
#include "psd/tree.h"

namespace pxpsd {

// The first `most` bytes (or all) of `span` into `bytes`, `size` of them;
// the file's position is what it was. `version` is the file's.
int32_t readBlockBytes(int32_t file, uint16_t version, const BlockSpan& span, int64_t most, KrnBlock<uint8_t>& bytes,
                       int64_t& size);

}  // namespace pxpsd
