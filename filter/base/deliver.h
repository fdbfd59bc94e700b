// The one way decoded rows reach the host, shared by the composite and the
// layer loads.
#pragma once

#include <px/records.h>

#include <cstdint>

namespace pxpsd {

// Row flags for row `row` of an image `height` rows high.
int32_t rowFlags(int32_t row, int32_t height);

// Hands one row to the request's row callback: the callback context, the
// target bitmap, the row, its flags, its index, one row, the request flags.
// The callback's result comes back unchanged; anything but RC_SUCCESS means
// the load must stop and return it.
int32_t deliverRow(const LoadRequest& request, uint8_t* row, int32_t rowIndex, int32_t height);

}  // namespace pxpsd
