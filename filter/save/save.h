#pragma once

#include <px/extension.h>
#include <px/records.h>

namespace pxpsd {

// Writes the host's bitmap, fetched row by row through the request's
// callbacks, as a PSD file.
int32_t saveImage(SaveRequest* request);

// Writes the document the extension's request describes (a full local
// record).
int32_t saveDocument(const PxSaveRequest& request);

}  // namespace pxpsd
