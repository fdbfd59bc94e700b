// Operations of the extension interface that later work fills in; until
// then they say the request cannot be served.
#include <px/results.h>

#include "ext/document.h"

namespace pxpsd {

int32_t loadCompositePixels(PxDocument&, PxPixelRequest&) { return RC_UNSUPPORTED_IMAGE; }

}  // namespace pxpsd
