// `pxpsd load`: the composite image of a PSD file, streamed to an image file.
#pragma once

#include "args.h"

namespace pxcli {

int runLoad(const LoadOptions& options);

}  // namespace pxcli
