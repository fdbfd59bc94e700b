#include "save/save.h"

#include <px/results.h>

namespace pxpsd {

int32_t saveImage(SaveRequest*) { return RC_FAILURE; }

}  // namespace pxpsd
