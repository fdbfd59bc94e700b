// The layers of a save: each layer's image read into a kernel bitmap list,
// its alpha channel as the transparency bitmap, and its LayerInfo record.
#pragma once

#include "support/args.h"
#include "support/host.h"

#include <px/records.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pxcli {

struct LayerSettings {
    std::string name;  // UTF-8; empty: the module names the layer
    int32_t left = 0, top = 0;
    uint8_t opacity = 255, clipping = 0;
    std::array<char, 4> blendKey{'n', 'o', 'r', 'm'};
};

class LayerSet {
public:
    // A layer from an image file; when size is given the image must have it.
    void addImage(const std::string& path, const LayerSettings& settings,
                  std::optional<std::pair<int64_t, int64_t>> size = std::nullopt);
    // A layer without pixels (one side 0).
    void addEmpty(const std::string& subject, int32_t width, int32_t height, const LayerSettings& settings);

    // Reads every image at the depth the save writes (8 or 24); throws
    // Failure naming the image at fault.
    void build(int32_t bitsPerPixel);
    // Points the request at the list and the records; valid while the set is.
    void attach(SaveRequest& request);

private:
    struct Pending {
        std::string path;  // empty for a layer without pixels
        std::string subject;
        int32_t width = 0, height = 0;
        std::optional<std::pair<int64_t, int64_t>> size;
        LayerSettings settings;
    };
    void buildImage(const Pending& p, int32_t bitsPerPixel, LayerInfo& info);

    std::vector<Pending> pending_;
    std::unique_ptr<BitmapList> list_;
    std::vector<LayerInfo> infos_;
    std::vector<std::unique_ptr<KernelBitmap>> transparencies_;
};

// `pxpsd save --from-layers DIR OUT.psd`.
int runSaveFromLayers(const SaveOptions& options);

}  // namespace pxcli
