// Whole images held for the document save: grey or RGB, 8 or 16 bits, with
// or without alpha, and the layers' composite computed over them.
#pragma once

#include "image_source.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pxcli {

struct Raster {
    uint32_t width = 0, height = 0;
    int colors = 1;  // 1 grey, 3 RGB
    bool alpha = false;
    bool deep = false;             // samples 0..65535, else 0..255
    std::vector<uint16_t> samples;  // interleaved colour (and alpha) samples, top row first

    int channels() const { return colors + (alpha ? 1 : 0); }
    uint32_t top() const { return deep ? 65535u : 255u; }
    size_t rowSamples() const { return size_t(width) * size_t(channels()); }
    uint16_t* row(uint32_t y) { return samples.data() + size_t(y) * rowSamples(); }
    const uint16_t* row(uint32_t y) const { return samples.data() + size_t(y) * rowSamples(); }
    // Whether an alpha sample below the top value is present.
    bool translucent() const;
};

// Every row of the source, palettes and bi-level images expanded to colour
// or grey; throws Failure naming path.
Raster readRaster(ImageSource& source, const std::string& path);

// To `colors` (grey by the luma weights, or grey repeated) and the depth
// asked; alpha kept.
void convertRaster(Raster& raster, int colors, bool deep);
void dropAlpha(Raster& raster);

// One layer as the composite sees it.
struct CompositeLayer {
    const Raster* pixels = nullptr;  // null: a layer without pixels
    int32_t left = 0, top = 0;
    uint8_t opacity = 255;
    bool visible = true;
};

// The layers, first at the bottom, laid over a transparent canvas with the
// normal blend: each layer's alpha times its opacity. Layers must have the
// composite's colours and depth. The result has alpha.
Raster compositeOf(const std::vector<CompositeLayer>& layers, uint32_t width, uint32_t height, int colors, bool deep);

}  // namespace pxcli
