#pragma once

#include <px/records.h>

#include "psd/layout.h"

namespace pxpsd {

// Describes the file open in request->file in request->fileInfo, with the
// layer count and, on request, one layer's size and position.
int32_t readFileInfo(InfoRequest* request);

// Walks the image resources (the file stands at the first block) for the
// resolution; sectionLength is the section's stored length, version the
// file's.
int32_t scanResources(int32_t file, uint16_t version, FileInfo& info, int32_t sectionLength);

// Reads the resolution resource's data (the file stands at its start) and
// leaves the file at the end of its paddedSize bytes.
int32_t readResolution(int32_t file, uint16_t version, FileInfo& info, int64_t paddedSize);

// Adds the layer count and, for a layer request, the chosen layer's size
// and position to the composite values already in request->fileInfo.
int32_t readLayerInfo(InfoRequest* request);

}  // namespace pxpsd
