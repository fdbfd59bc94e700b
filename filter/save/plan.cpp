// Deciding the plan of an extension save from its request; the version
// choice both entry points share; the host's rows as planes and the coding
// of planes.
#include "save/plan.h"

#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "base/failure.h"
#include "psd/limits.h"
#include "save/plane_gather.h"

namespace pxpsd {

namespace {

// The colour engine's sRGB profile, made at build time.
constexpr uint8_t kSrgbProfile[] = {
#include "srgb_profile.inc"
};

// ---- Checking the request ---------------------------------------------------

// The mask fields came in one step and count only when all are there.
constexpr size_t kMaskRecordEnd = offsetof(PxSaveLayer, maskContext) + sizeof(void*);

void clearMask(PxSaveLayer& l) {
    l.hasMask = 0;
    l.maskLeft = l.maskTop = 0;
    l.maskWidth = l.maskHeight = 0;
    l.maskDefaultColor = l.maskFlags = 0;
    l.maskRows = nullptr;
    l.maskContext = nullptr;
}

bool fitsCanvasPositions(int32_t left, int32_t top, uint32_t width, uint32_t height) {
    return int64_t{left} + width <= INT32_MAX && int64_t{top} + height <= INT32_MAX;
}

// Flags other than these would announce fields the short mask data lack.
constexpr uint8_t kWritableMaskFlags = PX_MASK_RELATIVE | PX_MASK_DISABLED | PX_MASK_INVERT;

// The texts name the bounds a saved document is held to.
static_assert(kWidthsV1.maxSide == 30000 && kWidthsV2.maxSide == 300000);
static_assert(limits::kMaxLayerCount == 32767 && limits::kMaxResolution == 65535);
static_assert(limits::kMaxProfileBytes == 64u << 20);

int32_t checkMask(const PxSaveLayer& l) {
    if (l.hasMask == 0) return RC_SUCCESS;
    if (l.kind == PX_LAYER_GROUP_END) return RC_BAD_PARAMETER;
    if ((l.maskFlags & ~kWritableMaskFlags) != 0) return RC_BAD_PARAMETER;
    if ((l.maskWidth == 0) != (l.maskHeight == 0)) return RC_BAD_PARAMETER;
    if (l.maskWidth == 0) return RC_SUCCESS;
    if (l.maskRows == nullptr) return RC_BAD_PARAMETER;
    if (l.maskWidth > kWidthsV2.maxSide || l.maskHeight > kWidthsV2.maxSide)
        return refuse(RC_BAD_PARAMETER, "a layer mask side beyond the 300,000 pixels of version 2");
    return fitsCanvasPositions(l.maskLeft, l.maskTop, l.maskWidth, l.maskHeight) ? RC_SUCCESS : RC_BAD_PARAMETER;
}

bool keyIsZero(const char key[4]) { return key[0] == 0 && key[1] == 0 && key[2] == 0 && key[3] == 0; }

// The host's blend key, clipping and flags as the record stores them: no
// key is the kind's own (pass-through for a folder), clipping is 0 or 1,
// and the flags keep only "hidden" beside the bits the writer sets.
void resolveRecordBytes(PxSaveLayer& l) {
    if (keyIsZero(l.blendKey)) std::memcpy(l.blendKey, l.kind == PX_LAYER_GROUP ? kBlendPassThrough : kBlendNormal, 4);
    l.clipping = l.clipping != 0 ? 1 : 0;
    uint8_t flags = static_cast<uint8_t>((l.flags & kLayerFlagHidden) | kLayerFlagBit4Valid);
    if (isFolder(l)) flags |= kLayerFlagPixelsIrrelevant;
    l.flags = flags;
}

// The host's array steps by the record size it was built with; each record
// is copied as far as its size reaches, so an older host's records read as
// the first fields of ours.
int32_t copyLayers(const PxSaveRequest& r, Plan& plan) {
    if (r.layerCount < 0) return RC_BAD_PARAMETER;
    if (r.layerCount > limits::kMaxLayerCount)
        return refuse(RC_BAD_PARAMETER, "more than the 32,767 layers a file holds");
    if (r.layerCount > 0 && r.layers == nullptr) return RC_BAD_PARAMETER;
    plan.layerCount = r.layerCount;
    if (r.layerCount == 0) return RC_SUCCESS;
    const auto* base = reinterpret_cast<const uint8_t*>(r.layers);
    uint32_t stride = 0;
    std::memcpy(&stride, base, sizeof stride);
    // The first version of the record ended with the row callback's context.
    constexpr size_t kFirstLayerRecord = offsetof(PxSaveLayer, hasFillOpacity);
    if (stride < kFirstLayerRecord) return RC_BAD_PARAMETER;
    if (!plan.layers.allocate(uint64_t{sizeof(PxSaveLayer)} * static_cast<uint32_t>(r.layerCount))) return RC_NO_MEMORY;
    for (int32_t i = 0; i < r.layerCount; ++i) {
        const uint8_t* record = base + uint64_t{stride} * static_cast<uint32_t>(i);
        uint32_t size = 0;
        std::memcpy(&size, record, sizeof size);
        if (size != stride) return RC_BAD_PARAMETER;
        PxSaveLayer local{};
        std::memcpy(&local, record, std::min<size_t>(size, sizeof local));
        local.structSize = sizeof local;
        // An older record's tail padding lies where hasMask is now.
        if (size < kMaskRecordEnd) clearMask(local);
        resolveRecordBytes(local);
        plan.layers[static_cast<size_t>(i)] = local;
    }
    return RC_SUCCESS;
}

int32_t checkLayer(const PxSaveLayer& l) {
    if (l.kind != PX_LAYER_PIXEL && !isFolder(l)) return RC_BAD_PARAMETER;
    if (int32_t rc = checkMask(l); rc != RC_SUCCESS) return rc;
    if (isFolder(l)) return RC_SUCCESS;  // folders and markers carry no pixels
    if ((l.width == 0) != (l.height == 0)) return RC_BAD_PARAMETER;
    if (l.width == 0) return RC_SUCCESS;
    if (l.rows == nullptr) return RC_BAD_PARAMETER;
    if (l.width > kWidthsV2.maxSide || l.height > kWidthsV2.maxSide)
        return refuse(RC_BAD_PARAMETER, "a layer side beyond the 300,000 pixels of version 2");
    return fitsCanvasPositions(l.left, l.top, l.width, l.height) ? RC_SUCCESS : RC_BAD_PARAMETER;
}

// Bottom to top, a marker opens a folder and the folder's record closes it.
int32_t checkFolders(const Plan& plan) {
    int32_t open = 0;
    for (int32_t i = 0; i < plan.layerCount; ++i) {
        const int32_t kind = plan.layer(i).kind;
        if (kind == PX_LAYER_GROUP_END) ++open;
        if (kind == PX_LAYER_GROUP && --open < 0) return RC_BAD_PARAMETER;
    }
    return open == 0 ? RC_SUCCESS : RC_BAD_PARAMETER;
}

uint32_t longestSide(const Plan& plan) {
    uint32_t side = std::max(plan.width, plan.height);
    for (int32_t i = 0; i < plan.layerCount; ++i) {
        const PxSaveLayer& l = plan.layer(i);
        if (hasPixels(l)) side = std::max({side, l.width, l.height});
        if (hasMaskPixels(l)) side = std::max({side, l.maskWidth, l.maskHeight});
    }
    return side;
}

}  // namespace

int32_t chooseVersion(Plan& plan, uint32_t side, int32_t asked) {
    if (side > kWidthsV2.maxSide) return refuse(RC_BAD_PARAMETER, "a side beyond the 300,000 pixels of version 2");
    if (asked == 0) asked = side > kWidthsV1.maxSide ? kVersionLarge : kVersion;
    if (asked != kVersion && asked != kVersionLarge) return RC_BAD_PARAMETER;
    if (asked == kVersion && side > kWidthsV1.maxSide)
        return refuse(RC_BAD_PARAMETER, "a side beyond the 30,000 pixels of version 1");
    plan.version = static_cast<uint16_t>(asked);
    plan.widths = &widthsFor(plan.version);
    return RC_SUCCESS;
}

namespace {

// Run-length rows must fit a size entry: a version-1 16-bit row that might
// not is stored raw in the composite and ZIP-coded in a layer. The
// composite stays run-length unless ZIP is asked for, since most readers
// refuse a ZIP composite; 16-bit layers are ZIP-coded as Photoshop's are,
// 8-bit layers run-length (see the save benchmark).
void chooseCompression(Plan& plan, int32_t asked) {
    const int32_t entry = plan.widths->rowCount;
    const uint64_t widest = uint64_t{plan.width} * static_cast<uint32_t>(plan.sampleBytes);
    const bool rleFits = packedRowsFit(widest, entry);
    if (asked == PX_SAVE_COMPRESSION_ZIP) {
        plan.compositeCompression = plan.layerCompression = kCompressionZipPrediction;
        return;
    }
    plan.compositeCompression = rleFits ? kCompressionRle : kCompressionRaw;
    const bool layerRle = asked == PX_SAVE_COMPRESSION_RLE || !plan.deep();
    plan.layerCompression = layerRle ? kCompressionRle : kCompressionZipPrediction;
}

int32_t checkProfile(const PxSaveRequest& r, Plan& plan) {
    if (r.profileSize > 0) {
        if (r.profile == nullptr) return RC_BAD_PARAMETER;
        if (r.profileSize > limits::kMaxProfileBytes)
            return refuse(RC_BAD_PARAMETER, "a colour profile larger than the module's 64 MiB");
        plan.profile = r.profile;
        plan.profileSize = r.profileSize;
    } else if (r.srgb != 0) {
        plan.profile = kSrgbProfile;
        plan.profileSize = sizeof kSrgbProfile;
    }
    return RC_SUCCESS;
}

int32_t checkResolution(int32_t asked, int32_t& out) {
    if (asked < 0) return RC_BAD_PARAMETER;
    if (asked > limits::kMaxResolution)
        return refuse(RC_BAD_PARAMETER, "a resolution above the 65,535 pixels per inch a file holds");
    out = asked == 0 ? kDefaultResolution : asked;
    return RC_SUCCESS;
}

// Colour over white by alpha, rounded, at `top` (255 or 65535).
uint32_t matteSample(uint32_t colour, uint32_t alpha, uint32_t top) {
    const uint64_t v = uint64_t{colour} * alpha + uint64_t{top} * (top - alpha) + top / 2;
    return static_cast<uint32_t>(v / top);
}

}  // namespace

int32_t planSave(const PxSaveRequest& r, Plan& plan) {
    if (r.fileName == nullptr || r.rows == nullptr) return RC_BAD_PARAMETER;
    if (r.colorMode != kModeGrayscale && r.colorMode != kModeRgb) return RC_BAD_PARAMETER;
    if (r.depth != 8 && r.depth != 16) return RC_BAD_BITS_PER_PIXEL;
    if (r.width == 0 || r.height == 0) return RC_BAD_PARAMETER;
    const int32_t c = r.compression;
    if (c != PX_SAVE_COMPRESSION_AUTO && c != PX_SAVE_COMPRESSION_RLE && c != PX_SAVE_COMPRESSION_ZIP) {
        return RC_BAD_PARAMETER;
    }
    plan.width = r.width;
    plan.height = r.height;
    plan.depth = static_cast<int16_t>(r.depth);
    plan.mode = static_cast<int16_t>(r.colorMode);
    plan.threads = plan.layerThreads = r.threads;
    plan.compositeAlpha = r.hasAlpha != 0;
    plan.colors = r.colorMode == kModeRgb ? 3 : 1;
    plan.sampleBytes = r.depth / 8;
    plan.compositeChannels = plan.colors + (r.hasAlpha != 0 ? 1 : 0);
    int32_t rc = checkResolution(r.xResolution, plan.xResolution);
    if (rc == RC_SUCCESS) rc = checkResolution(r.yResolution, plan.yResolution);
    if (rc == RC_SUCCESS) rc = checkProfile(r, plan);
    if (rc == RC_SUCCESS) rc = copyLayers(r, plan);
    for (int32_t i = 0; rc == RC_SUCCESS && i < plan.layerCount; ++i) rc = checkLayer(plan.layer(i));
    if (rc == RC_SUCCESS) rc = checkFolders(plan);
    if (rc == RC_SUCCESS) rc = chooseVersion(plan, longestSide(plan), r.version);
    if (rc == RC_SUCCESS) chooseCompression(plan, r.compression);
    return rc;
}

int32_t HostPlanes::open() {
    const uint64_t bytes = uint64_t{width_} * static_cast<uint32_t>(samples_ * sampleBytes_);
    return row_.allocate(bytes) ? RC_SUCCESS : RC_NO_MEMORY;
}

void HostPlanes::mapPlanes(const int32_t* sampleOf, int32_t planes) {
    for (int32_t k = 0; k < planes; ++k) sampleOf_[k] = sampleOf[k];
}

int32_t HostPlanes::fetch(int32_t plane, uint32_t y, uint8_t* out) {
    if (y != fetched_) {
        const int32_t rc = rows_(context_, y, row_.get());
        if (rc != RC_SUCCESS) return rc;
        fetched_ = y;
    }
    const int32_t s = sampleOf_[plane];
    const bool matte = matte_ && s < samples_ - 1;
    if (sampleBytes_ == 1) {
        const uint8_t* in = row_.get() + s;
        if (!matte) {
            gatherChannel(row_.get(), samples_, s, static_cast<int32_t>(width_), out);
            return RC_SUCCESS;
        }
        const uint8_t* alpha = row_.get() + samples_ - 1;
        for (uint32_t x = 0; x < width_; ++x) {
            const size_t i = static_cast<size_t>(x) * samples_;
            out[x] = static_cast<uint8_t>(matteSample(in[i], alpha[i], 255));
        }
        return RC_SUCCESS;
    }
    const uint16_t* in = reinterpret_cast<const uint16_t*>(row_.get()) + s;
    const uint16_t* alpha = reinterpret_cast<const uint16_t*>(row_.get()) + samples_ - 1;
    for (uint32_t x = 0; x < width_; ++x) {
        const size_t i = static_cast<size_t>(x) * samples_;
        const uint32_t v = matte ? matteSample(in[i], alpha[i], 65535) : in[i];
        storeU16(out + 2 * static_cast<size_t>(x), static_cast<uint16_t>(v));
    }
    return RC_SUCCESS;
}

int32_t writePlanes(FileWriter& out, const Plan& plan, uint16_t compression, PlaneFeed& source, const PlaneShape& shape,
                    int32_t threads, int64_t& written) {
    CoderBuffers buffers;
    int32_t rc = buffers.allocate(shape.rowBytes());
    if (rc == RC_SUCCESS) rc = out.writeU16(compression);
    if (rc != RC_SUCCESS) return rc;
    written = 0;
    switch (compression) {
        case kCompressionRaw: return writeRawPlanes(out, source, shape, buffers, written);
        case kCompressionRle: {
            const int32_t granted = threads > 0 ? threads : KrnGetThreadCount();
            return writeRlePlanes(out, source, shape, plan.widths->rowCount, buffers, written, granted);
        }
        default: return writeZipPlanes(out, source, shape, buffers, written);
    }
}

}  // namespace pxpsd
