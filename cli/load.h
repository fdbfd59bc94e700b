// `pxpsd load`: the composite image of a PSD file, streamed to an image file.
#pragma once

#include "args.h"
#include "host.h"

namespace pxcli {

int runLoad(const LoadOptions& options);

// The composite image of options.file to options.out, through a module the
// caller has loaded; throws Failure.
void loadComposite(const FilterModule& module, const LoadOptions& options);

}  // namespace pxcli
