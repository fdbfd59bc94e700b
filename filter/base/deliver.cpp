#include "base/deliver.h"

#include <px/results.h>

namespace pxpsd {

int32_t rowFlags(int32_t row, int32_t height) {
    int32_t flags = PX_ROW_ALWAYS;
    if (row == 0) flags |= PX_ROW_FIRST;
    if (row == height - 1) flags |= PX_ROW_LAST;
    return flags;
}

int32_t deliverRow(const LoadRequest& request, uint8_t* row, int32_t rowIndex, int32_t height) {
    // A host without a callback cannot take rows; stopping beats a jump to 0.
    if (request.rowCallback == nullptr) return RC_BAD_PARAMETER;
    return request.rowCallback(request.callbackContext, request.bitmap, row, rowFlags(rowIndex, height), rowIndex, 1,
                               request.flags);
}

}  // namespace pxpsd
