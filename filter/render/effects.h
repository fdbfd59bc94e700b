// The layer effects and fill-layer colours the renderer draws, read from
// their descriptors once per layer.
#pragma once

#include <cstdint>

#include "layers/tree.h"

namespace pxpsd {

struct LayerEffects {
    bool colorOverlay = false;
    float overlayColor[4] = {};
    float overlayOpacity = 1.0f;
    char overlayMode[4] = {'n', 'o', 'r', 'm'};  // as a layer blend key
};

// The enabled effects of `node` in the document's colour mode; what it
// cannot read leaves the effect off.
int32_t readLayerEffects(int32_t file, const TreeNode& node, int16_t mode, LayerEffects& effects);

// The colour of a solid-colour fill layer; false when it has none the
// renderer can use.
int32_t readFillColor(int32_t file, const TreeNode& node, int16_t mode, float (&color)[4], bool& found);

}  // namespace pxpsd
