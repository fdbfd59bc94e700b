// `pxpsd layers FILE DIR`: the composite and every layer as PNG (or JPEG or
// TIFF) files, and the layers' fields in DIR/layers.json. Only fixed names
// are written in DIR (composite.png, layer-<index>.png, layers.json), never
// one made from a layer's name. The export is written in a new folder that
// takes DIR's place when it is complete.
#pragma once

#include "support/args.h"

#include <string>

namespace pxcli {

int runLayers(const LayersOptions& options);

// The names under DIR, shared with `pxpsd save --from-layers`.
std::string compositePngPath(const std::string& dir);
std::string layerPngPath(const std::string& dir, int64_t index);
std::string layerImagePath(const std::string& dir, int64_t index, const std::string& extension);
std::string layersJsonPath(const std::string& dir);

}  // namespace pxcli
