#include "render/block_bytes.h"

#include <px/results.h>

#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

int32_t readBlockBytes(int32_t file, uint16_t version, const BlockSpan& span, int64_t most, KrnBlock<uint8_t>& bytes,
                       int64_t& size) {
    size = std::min<int64_t>(span.length, most);
    if (!bytes.allocate(static_cast<uint64_t>(size) + 8)) return RC_NO_MEMORY;
    FileReader in(file, version);
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    if (int32_t rc = seekTo(in, span.position); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.read(bytes.get(), size); rc != RC_SUCCESS) return rc;
    return seekTo(in, back);
}

}  // namespace pxpsd
