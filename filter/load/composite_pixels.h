// The merged image as the extension delivers it: 8 or 16 bits or floats,
// grey, RGB or as stored, with the merged transparency and un-matted colour
// on request.
#pragma once

#include <px/extension.h>

#include <cstdint>

#include "psd/source.h"

namespace pxpsd {

// What the document says of itself (mode, depth, merged transparency...),
// asked for once the image data are found, so that a damaged file fails
// with the cause it always had.
using DescribeFn = int32_t (*)(const DocumentSource& document, PxDocumentInfo& info);

// Delivers the rows `request` asks for; `request.format` is filled before
// the first row.
int32_t loadCompositePixels(const DocumentSource& document, DescribeFn describe, PxPixelRequest& request);

}  // namespace pxpsd
