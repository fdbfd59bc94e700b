// The document save's shared parts: the plan decided from the request
// before the first byte, and the host rows handed to the coders a plane at
// a time.
#pragma once

#include <px/extension.h>

#include <cstdint>

#include "host/guards.h"
#include "psd/layout.h"
#include "psd/stream.h"
#include "save/channel_coder.h"

namespace pxpsd {

inline constexpr int32_t kMaxSamples = 4;  // RGB and alpha
inline constexpr int32_t kDefaultResolution = 72;

// What the whole save is decided on, before the first byte.
struct Plan {
    const PxSaveRequest* request = nullptr;
    uint16_t version = kVersion;
    const VersionWidths* widths = &kWidthsV1;
    int32_t colors = 1;
    int32_t sampleBytes = 1;
    int32_t compositeChannels = 1;
    uint16_t compositeCompression = kCompressionRle;
    uint16_t layerCompression = kCompressionRle;
    int32_t layerCount = 0;
    KrnBlock<PxSaveLayer> layers;  // full local copies of the host's records
    const uint8_t* profile = nullptr;
    uint32_t profileSize = 0;
    int32_t xResolution = kDefaultResolution;
    int32_t yResolution = kDefaultResolution;

    bool deep() const { return sampleBytes == 2; }
    const PxSaveLayer& layer(int32_t i) const { return layers[static_cast<size_t>(i)]; }
};

inline bool isFolder(const PxSaveLayer& l) { return l.kind == PX_LAYER_GROUP || l.kind == PX_LAYER_GROUP_END; }
inline bool hasPixels(const PxSaveLayer& l) { return !isFolder(l) && l.width > 0 && l.height > 0; }
inline bool hasMaskPixels(const PxSaveLayer& l) { return l.hasMask != 0 && l.maskWidth > 0 && l.maskHeight > 0; }

// Checks everything the request can be refused for and decides version and
// compression; RC_SUCCESS or the refusal, before any file exists.
int32_t planSave(const PxSaveRequest& request, Plan& plan);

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

// Compression word, then the planes in the chosen coding; `written` is the
// bytes after the word.
int32_t writePlanes(FileWriter& out, const Plan& plan, uint16_t compression, PlaneFeed& source,
                    const PlaneShape& shape, int64_t& written);

// The layer and mask information section: empty without layers; else the
// records and channel data in the layer information (8 bits) or in a
// global "Lr16" block (16 bits).
int32_t writeLayerAndMask(FileWriter& out, const Plan& plan);

}  // namespace pxpsd
