// A layer's name: the Unicode name of its additional information when it
// has one, else its Pascal name.
#pragma once

#include <px/records.h>

#include <cstdint>

#include "psd/stream.h"

namespace pxpsd {

// Reads the name of a layer whose extra data start at `extraStart` (the
// position of the mask-data length, where the file must stand) and run
// `extraLength` bytes. The name, NUL-terminated, goes to `name`; whatever
// follows the NUL is left alone.
int32_t readLayerName(FileReader& in, int64_t extraStart, uint32_t extraLength, char16_t (&name)[PX_LAYER_NAME_UNITS]);

}  // namespace pxpsd
