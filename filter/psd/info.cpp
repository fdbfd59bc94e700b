#include "psd/info.h"

#include <px/results.h>

namespace pxpsd {

int32_t readFileInfo(InfoRequest*) { return RC_FAILURE; }

}  // namespace pxpsd
