// A layer's pixels and user mask as the extension delivers them: at the
// layer's own size, 8 or 16 bits or floats, with its transparency on
// request.
#pragma once

#include <px/extension.h>

#include <cstdint>

#include "psd/source.h"

namespace pxpsd {

// Delivers the rows `request` asks for (PX_SOURCE_LAYER or
// PX_SOURCE_LAYER_MASK of request.layer); `request.format` is filled
// before the first row.
int32_t loadLayerPixels(const DocumentSource& document, PxPixelRequest& request);

}  // namespace pxpsd
