// One layer of a PSD file through the module's layer load: its size and
// position from fltInfo, its pixels (with the transparency channel as alpha)
// written to an image file, and what fltLoad reports in the LayerInfo.
#pragma once

#include "outputs/sink.h"
#include "support/args.h"
#include "support/host.h"

#include <px/extension.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pxcli {

// What fltInfo reports about the file as a whole, for layer work.
struct LayeredFile {
    std::string path;  // what the module opens
    std::string name;  // the file as the user named it, for messages
    int32_t width = 0, height = 0;
    std::optional<int64_t> xDpi, yDpi;
    int32_t layerCount = 0;
    int32_t mode = 0;  // colour_mode::*
    int32_t depth = 8;
    std::optional<PxDocumentInfo> document;  // the module's description, when it gives one
};

// Throws Failure when fltInfo refuses the file.
LayeredFile describeLayeredFile(const FilterModule& module, const std::string& name, const std::string& path);

// Throws Failure (RC_UNSUPPORTED_IMAGE) naming the colour mode or depth when
// the module does not load layers of such a document.
// Documents whose layers only the module's pixel delivery loads pass when
// the module says it can.
void checkLayersLoad(const FilterModule& module, const LayeredFile& file);

// A layer's rectangle as fltInfo reports it for a layer request.
struct LayerPlace {
    int32_t width = 0, height = 0, left = 0, top = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

// Throws Failure (RC_LAYER_INDEX for an index outside the file's layers).
LayerPlace placeLayer(const FilterModule& module, const LayeredFile& file, int32_t index);

// The LayerInfo fields fltLoad wrote; unset ones it left alone (an empty
// layer, or a load that failed before it got to them).
struct LayerFields {
    std::optional<std::string> name;  // UTF-8
    std::optional<int32_t> opacity, clipping;
    std::optional<std::string> blendKey;  // the 4 bytes as stored
    bool hasTransparency = false;
};

struct LayerJob {
    int32_t index = 0;
    LayerPlace place;
    std::string out;
    std::string target;  // OUT as the user gave it, for warnings; empty: out
    OutputKind kind = OutputKind::Png;
    std::optional<int32_t> bitsPerPixel;  // .raw and null: what to ask for
    int pngLevel = -1;
    int quality = 90;
    bool progress = false;
    bool depth8 = false;  // 8-bit output from a deeper document
    bool noIcc = false, toSrgb = false;
};

// Loads one layer to job.out (nothing is written for an empty layer).
// fields receives what the module reported even when the load then fails;
// a failure throws Failure and leaves no output behind.
void loadLayer(const FilterModule& module, const LayeredFile& file, const LayerJob& job, LayerFields& fields);

// `pxpsd load FILE OUT --layer N`, FILE being at path.
int runLayerLoad(const FilterModule& module, const LoadOptions& options, const std::string& name,
                 const std::string& path);

}  // namespace pxcli
