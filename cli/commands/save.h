// `pxpsd save`: a PNG or netpbm image written as a PSD file by the module,
// with layers from images given on the command line or from a directory
// that `pxpsd layers` wrote.
#pragma once

#include "support/args.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace pxcli {

class FilterModule;
class LayerSet;

struct SaveDocument {
    std::string in;      // the composite image
    std::string inName;  // its name for messages, when in is a copy
    std::string out;
    std::optional<int32_t> bitsPerPixel;
    std::optional<int32_t> xDpi, yDpi;                  // in place of the image's own
    std::optional<std::pair<int64_t, int64_t>> canvas;  // the size the composite must have
    LayerSet* layers = nullptr;                         // null: no layers
    bool greyFollowsComposite = false;                  // layers: 8 bits for a grey composite, else 24
    bool progress = false;
    bool reduceDepth = false;  // --depth 8
    int32_t version = 0;       // 0: by size; 2: asked for
};

// Whether the module has the document save, which writes what the classic
// save cannot.
bool savesDocuments(const FilterModule& module);
// The version the options ask for: 2 for --psb or an OUT named .psb.
int32_t askedVersion(const SaveOptions& options);

int saveDocument(const SaveDocument& document);

int runSave(const SaveOptions& options);

}  // namespace pxcli
