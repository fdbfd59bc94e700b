// Loading one layer of a PSD file: its channels decoded into planes, merged
// by colour mode, converted to the target's form and delivered row by row.
#pragma once

#include <px/records.h>

#include <cstdint>

#include "base/guards.h"
#include "layers/channels.h"
#include "psd/sections.h"
#include "psd/tree.h"

namespace pxpsd {

// The layer branch of the load: the file is open and the target prepared.
// The request's target bitmap is given to KrnFreeBitmap when the layer's
// decoding or delivery fails, not otherwise.
int32_t loadLayer(const LoadRequest& request, int32_t file, int16_t mode, int16_t depth);

// Builds the layer bitmap of layer `index` and fills the name, opacity,
// clipping and blend key of `info` (which stay written when a later step
// fails). Leaves the file position where it found it on success.
int32_t decodeLayer(BitmapHandle& layer, LayerInfo& info, const LayerTree& tree, int32_t file, int32_t index,
                    int16_t mode, int16_t depth);

// The records the layer load needs, once the stored count shows layer
// `index` exists: RC_BAD_PARAMETER for a document without layers,
// RC_LAYER_INDEX for an index outside them.
int32_t readLayerRecords(int32_t file, int32_t index, LayerTree& tree);

}  // namespace pxpsd
