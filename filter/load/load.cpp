#include "load/load.h"

#include <px/results.h>

namespace pxpsd {

int32_t loadImage(LoadRequest*) { return RC_FAILURE; }

}  // namespace pxpsd
