#pragma once

#include <px/records.h>

namespace pxpsd {

// Writes the host's bitmap, fetched row by row through the request's
// callbacks, as a PSD file.
int32_t saveImage(SaveRequest* request);

}  // namespace pxpsd
