// Layered saves for the tests: a host bitmap list with its LayerInfo
// records and transparency bitmaps, the planes each layer must come back
// as, and an independent reader of the layer and mask section.
#pragma once

#include <px/kernel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "save_host.h"

namespace savetest {

struct LayerInput {
    int32_t width = 4, height = 3;  // as stored in the bitmap
    int32_t bpp = 24;               // 8, 24 or 32
    int32_t orientation = 1;
    int32_t left = 0, top = 0;
    uint8_t opacity = 255, clipping = 0;
    std::string blendKey = "norm";
    std::u16string name = {};
    bool transparency = false;  // a transparency bitmap of the displayed size
    int32_t transparencyOrientation = 1;
    uint32_t seed = 1;
};

// One layer as the file must hold it: displayed size and the planes in
// channel order -1, 0 [, 1, 2].
struct ExpectedLayer {
    int32_t width = 0, height = 0;
    std::vector<Bytes> planes;
};

class LayerSet {
public:
    LayerSet();
    ~LayerSet();
    LayerSet(const LayerSet&) = delete;
    LayerSet& operator=(const LayerSet&) = delete;

    // Builds the layer's bitmap (pixels from the seed), appends it to the list
    // and records its LayerInfo.
    void add(const LayerInput& input);
    // Appends a bitmap as it is, with a default LayerInfo.
    void addBitmap(const BitmapHandle& bitmap);
    // Points the request at the list and, unless withInfos is false, at the
    // infos.
    void attach(SaveRequest& request, bool withInfos = true);

    KrnBitmapList* list = nullptr;
    std::vector<LayerInfo> infos;
    std::vector<std::unique_ptr<Bitmap>> transparencies;
    std::vector<ExpectedLayer> expected;
};

// A layered save of `layers` over a composite of the given size and depth.
struct LayeredSave {
    int32_t rc = 0;
    Bytes file;
    int hostReleases = 0;
};
struct SaveShape {
    int32_t width = 4, height = 3, bpp = 24;
    bool withInfos = true;
    int32_t orientation = 1;                       // of the composite, the request's bitmap
    std::function<void(SaveRequest&)> tweak = {};  // last changes to the request
};
LayeredSave saveLayers(LayerSet& layers, const SaveShape& shape);

struct ParsedChannel {
    int16_t id = 0;
    uint64_t length = 0;  // as the record gives it
    uint16_t compression = 0;
    uint64_t bytes = 0;  // what the data take in the file
    Bytes samples;       // width x height
};

struct ParsedLayer {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<ParsedChannel> channels;
    std::string signature, blendKey;
    uint8_t opacity = 0, clipping = 0, flags = 0, filler = 0;
    uint32_t extraLength = 0, maskLength = 0, rangesLength = 0;
    Bytes ranges, nameField, additional;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
};

struct ParsedSection {
    bool ok = false;
    std::string error;
    uint64_t start = 0;  // position of the section length
    uint16_t version = 0;
    uint64_t sectionLength = 0, infoLength = 0;  // 8 bytes each in version 2
    int16_t count = 0;
    std::vector<ParsedLayer> layers;
    uint64_t dataEnd = 0;  // where the last channel's data end
    uint64_t end = 0;      // start + length field + sectionLength
};
ParsedSection parseLayerSection(const Bytes& file);

// The pascal name up to its first zero byte.
std::string nameText(const ParsedLayer& layer);

}  // namespace savetest
