#pragma once

#include <px/records.h>

namespace pxpsd {

// Describes the file open in request->file in request->fileInfo, with the
// layer count and, on request, one layer's size and position.
int32_t readFileInfo(InfoRequest* request);

}  // namespace pxpsd
