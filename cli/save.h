// `pxpsd save`: a PNG or netpbm image written as a PSD file by the module.
#pragma once

#include "args.h"

namespace pxcli {

int runSave(const SaveOptions& options);

}  // namespace pxcli
