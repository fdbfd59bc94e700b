#pragma once

#include <px/records.h>

namespace pxpsd {

// Opens request->fileName and streams its composite image (or, with a
// layerInfo, one layer) to the host's row callback.
int32_t loadImage(LoadRequest* request);

}  // namespace pxpsd
