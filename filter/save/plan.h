// The one PSD writer: the plan that both entry points decide before the
// first byte (the extension's save from its request, the classic save from
// its callbacks and layer list), the host rows handed to the coders a plane
// at a time, and the writers of every part of the file.
#pragma once

#include <px/extension.h>

#include <cstdint>

#include "base/guards.h"
#include "psd/layout.h"
#include "psd/stream.h"
#include "save/channel_coder.h"
#include "save/layer_name.h"

namespace pxpsd {

inline constexpr int32_t kMaxSamples = 4;  // RGB and alpha
inline constexpr int32_t kDefaultResolution = 72;

// Where the two entry points write the same thing differently. The
// classic save's files keep the form they have always had; the fields say
// which, so that one writer writes both.
struct RecordForm {
    // The 256-byte name field that always claims 255 bytes, or the Pascal
    // name padded to 4.
    bool fixedNameField = false;
    // An empty layer's rectangle at its position (top, left and its size),
    // or all zeros.
    bool emptyAtPosition = false;
    // The layer information padded to 2 bytes and no global layer mask
    // field after it, or padded to 4 and followed by an empty global mask.
    bool shortSection = false;
};

// Where the rows of layers with pixels come from when not from each
// layer's row callback: plane j of an opened layer is the j-th channel its
// record lists (the user mask apart).
class LayerPlanes : public PlaneFeed {
public:
    virtual int32_t open(int32_t layer) = 0;
    // The opened layer's planes are no longer needed.
    virtual void close() {}
};

// Where a layer's name comes from when not from its UTF-8 `name`.
class LayerNames {
public:
    virtual ~LayerNames() = default;
    virtual int32_t name(int32_t layer, LayerName& out) const = 0;
};

// What the whole save is decided on, before the first byte: everything the
// writer writes comes from here.
struct Plan {
    uint16_t version = kVersion;
    const VersionWidths* widths = &kWidthsV1;
    uint32_t width = 0;
    uint32_t height = 0;
    int16_t depth = 8;  // 1, 8 or 16
    int16_t mode = kModeGrayscale;
    int32_t colors = 1;
    int32_t sampleBytes = 1;
    int32_t compositeChannels = 1;
    bool compositeAlpha = false;  // the last composite channel is transparency
    uint16_t compositeCompression = kCompressionRle;
    uint16_t layerCompression = kCompressionRle;
    int32_t threads = 0;  // 0: as many as the kernel grants
    // Threads for layer channels, the same way; the classic save packs them
    // on the caller's thread, as it always has.
    int32_t layerThreads = 0;
    const uint8_t* colorModeData = nullptr;
    uint32_t colorModeBytes = 0;
    int32_t xResolution = kDefaultResolution;
    int32_t yResolution = kDefaultResolution;
    const uint8_t* profile = nullptr;
    uint32_t profileSize = 0;
    // The records as they are written: blend key, clipping and flags hold
    // the bytes of the record.
    int32_t layerCount = 0;
    KrnBlock<PxSaveLayer> layers;
    LayerPlanes* layerPlanes = nullptr;
    const LayerNames* layerNames = nullptr;
    RecordForm form;

    bool deep() const { return sampleBytes == 2; }
    const PxSaveLayer& layer(int32_t i) const { return layers[static_cast<size_t>(i)]; }
    // Bytes of one composite plane row.
    uint32_t compositeRow() const { return depth == 1 ? (width + 7) / 8 : width; }
};

inline bool isFolder(const PxSaveLayer& l) { return l.kind == PX_LAYER_GROUP || l.kind == PX_LAYER_GROUP_END; }
inline bool hasPixels(const PxSaveLayer& l) { return !isFolder(l) && l.width > 0 && l.height > 0; }
inline bool hasMaskPixels(const PxSaveLayer& l) { return l.hasMask != 0 && l.maskWidth > 0 && l.maskHeight > 0; }

// Checks everything the request can be refused for and decides version and
// compression; RC_SUCCESS or the refusal, before any file exists.
int32_t planSave(const PxSaveRequest& request, Plan& plan);

// Version 1 unless a side past its limit (or the host) asks for 2; refuses
// a side past version 2's and a version 1 asked for that cannot hold it.
// `asked` 0 leaves the choice to the sides.
int32_t chooseVersion(Plan& plan, uint32_t longestSide, int32_t asked);

// Rows of interleaved samples from a host callback, handed out one sample
// plane at a time as big-endian bytes.
class HostPlanes : public PlaneFeed {
public:
    HostPlanes(PxSaveRowFn rows, void* context, uint32_t width, int32_t samples, int32_t sampleBytes)
        : rows_(rows), context_(context), width_(width), samples_(samples), sampleBytes_(sampleBytes) {}

    int32_t open();
    // From now on plane k delivers host sample sampleOf[k].
    void mapPlanes(const int32_t* sampleOf, int32_t planes);
    // Colour samples are blended onto white by the alpha sample (the last
    // one), as merged images with transparency are stored: readers take
    // the white out again.
    void matteOnWhite() { matte_ = true; }
    int32_t fetch(int32_t plane, uint32_t y, uint8_t* out) override;

private:
    bool matte_ = false;
    PxSaveRowFn rows_;
    void* context_;
    uint32_t width_;
    int32_t samples_;
    int32_t sampleBytes_;
    int32_t sampleOf_[kMaxSamples] = {};
    uint32_t fetched_ = UINT32_MAX;
    KrnBlock<> row_;
};

// Header, colour-mode data and image resources.
int32_t writeHead(FileWriter& out, const Plan& plan);

// The merged image, its planes from `source`.
int32_t writeComposite(FileWriter& out, const Plan& plan, PlaneFeed& source);

// Compression word, then the planes in the chosen coding, run-length rows
// packed on up to `threads` threads (0: as many as the kernel grants);
// `written` is the bytes after the word.
int32_t writePlanes(FileWriter& out, const Plan& plan, uint16_t compression, PlaneFeed& source, const PlaneShape& shape,
                    int32_t threads, int64_t& written);

// The layer and mask information section: empty without layers; else the
// records and channel data in the layer information (8 bits) or in a
// global "Lr16" block (16 bits).
int32_t writeLayerAndMask(FileWriter& out, const Plan& plan);

}  // namespace pxpsd
