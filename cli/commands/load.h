// `pxpsd load`: the composite image of a PSD file, streamed to an image file.
#pragma once

#include "support/args.h"
#include "support/host.h"

#include <string>

namespace pxcli {

int runLoad(const LoadOptions& options);

// The composite image of the file at path (named name in messages) to
// options.out, through a module the caller has loaded; throws Failure.
void loadComposite(const FilterModule& module, const LoadOptions& options, const std::string& name,
                   const std::string& path);

}  // namespace pxcli
