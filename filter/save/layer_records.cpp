// The layer records, their channel data and the section that holds them,
// for both entry points.
#include <px/kernel.h>
#include <px/results.h>

#include <cstring>

#include "psd/keys.h"
#include "save/plan.h"

namespace pxpsd {

namespace {

// ---- Layer records ----------------------------------------------------------

// The channels of the layer's rows and the user mask.
constexpr int32_t kMaxLayerChannels = kMaxSamples + 1;

// The channels a record lists: transparency (-1) when the layer has one or
// has no pixels (folders included, as Photoshop lists it), then the colour
// channels, then the user mask (-2), whose rows come from the mask's own
// callback.
struct ChannelList {
    int32_t count = 0;
    int16_t ids[kMaxLayerChannels] = {};
    int32_t sampleOf[kMaxLayerChannels] = {};  // host sample of each channel of the layer's rows
};

ChannelList channelsOf(const Plan& plan, const PxSaveLayer& l) {
    ChannelList list;
    if (isFolder(l) || l.hasAlpha != 0 || !hasPixels(l)) {
        list.ids[list.count] = kChannelTransparency;
        list.sampleOf[list.count++] = plan.colors;
    }
    for (int32_t c = 0; c < plan.colors; ++c) {
        list.ids[list.count] = static_cast<int16_t>(c);
        list.sampleOf[list.count++] = c;
    }
    if (l.hasMask != 0) {
        list.ids[list.count] = kChannelUserMask;
        list.sampleOf[list.count++] = 0;
    }
    return list;
}

int32_t writeRectangle(FileWriter& out, const Plan& plan, const PxSaveLayer& l) {
    const bool placed = hasPixels(l) || (plan.form.emptyAtPosition && !isFolder(l));
    const int32_t top = placed ? l.top : 0;
    const int32_t left = placed ? l.left : 0;
    const int32_t bottom = placed ? static_cast<int32_t>(int64_t{l.top} + l.height) : 0;
    const int32_t right = placed ? static_cast<int32_t>(int64_t{l.left} + l.width) : 0;
    int32_t rc = out.writeU32(static_cast<uint32_t>(top));
    if (rc == RC_SUCCESS) rc = out.writeU32(static_cast<uint32_t>(left));
    if (rc == RC_SUCCESS) rc = out.writeU32(static_cast<uint32_t>(bottom));
    if (rc == RC_SUCCESS) rc = out.writeU32(static_cast<uint32_t>(right));
    return rc;
}

// Channel entries carry the length of an empty channel (the compression
// word alone); channels with pixels are patched once written.
int32_t writeChannelEntries(FileWriter& out, const Plan& plan, const ChannelList& list, int64_t* lengthAt) {
    int32_t rc = out.writeU16(static_cast<uint16_t>(list.count));
    for (int32_t j = 0; rc == RC_SUCCESS && j < list.count; ++j) {
        rc = out.writeU16(static_cast<uint16_t>(list.ids[j]));
        lengthAt[j] = out.tell();
        if (lengthAt[j] < 0) return RC_WRITE_FAILED;
        if (rc == RC_SUCCESS) rc = out.writeLength(sizeof(uint16_t), plan.widths->channelLength);
    }
    return rc;
}

// Key, clipping and flags as the plan holds them: already the record's.
int32_t writeBlendFields(FileWriter& out, const PxSaveLayer& l) {
    uint8_t b[kBlendFields];
    std::memcpy(b, key::kSignature.data(), 4);
    std::memcpy(b + 4, l.blendKey, 4);
    b[8] = l.opacity;
    b[9] = l.clipping;
    b[10] = l.flags;
    b[11] = 0;
    return out.write(b, sizeof b);
}

int32_t writeDivider(FileWriter& out, const PxSaveLayer& l) {
    const char* key = l.kind == PX_LAYER_GROUP_END ? kBlendNormal : l.blendKey;
    int32_t rc = out.write(key::kSignature.data(), 4);
    if (rc == RC_SUCCESS) rc = out.write(key::kSectionDivider.data(), 4);
    if (rc == RC_SUCCESS) rc = out.writeU32(kDividerBlockBytes);
    if (rc == RC_SUCCESS) rc = out.writeU32(l.kind == PX_LAYER_GROUP ? kDividerOpenFolder : kDividerBoundary);
    if (rc == RC_SUCCESS) rc = out.write(key::kSignature.data(), 4);
    if (rc == RC_SUCCESS) rc = out.write(key, 4);
    return rc;
}

// Fill opacity, kept apart from the layer's opacity: one byte padded to 4.
constexpr int32_t kFillOpacityBlockBytes = 4;

int32_t writeFillOpacity(FileWriter& out, const PxSaveLayer& l) {
    int32_t rc = out.write(key::kSignature.data(), 4);
    if (rc == RC_SUCCESS) rc = out.write(key::kFillOpacity.data(), 4);
    if (rc == RC_SUCCESS) rc = out.writeU32(kFillOpacityBlockBytes);
    if (rc == RC_SUCCESS) rc = out.writeU8(l.fillOpacity);
    if (rc == RC_SUCCESS) rc = out.writeZeros(kFillOpacityBlockBytes - 1);
    return rc;
}

// The short mask data: the rectangle as top, left, bottom, right, then the
// default colour and flags; the rectangle of an empty mask is its corner.
int32_t writeMaskData(FileWriter& out, const PxSaveLayer& l) {
    uint8_t b[kShortMaskDataBytes] = {};
    storeU32(b, static_cast<uint32_t>(l.maskTop));
    storeU32(b + 4, static_cast<uint32_t>(l.maskLeft));
    storeU32(b + 8, static_cast<uint32_t>(static_cast<int32_t>(int64_t{l.maskTop} + l.maskHeight)));
    storeU32(b + 12, static_cast<uint32_t>(static_cast<int32_t>(int64_t{l.maskLeft} + l.maskWidth)));
    b[kMaskRectBytes] = l.maskDefaultColor;
    b[kMaskRectBytes + 1] = l.maskFlags;
    int32_t rc = out.writeU32(kShortMaskDataBytes);
    return rc == RC_SUCCESS ? out.write(b, sizeof b) : rc;
}

// The mask data (or none), neutral blending ranges, the name, its unicode
// block, the fill opacity when given and, for folders, the divider block.
int32_t writeExtraData(FileWriter& out, const Plan& plan, const PxSaveLayer& l, const LayerName& name) {
    const bool fixed = plan.form.fixedNameField;
    const int32_t divider = isFolder(l) ? kTaggedBlockHeadBytes + kDividerBlockBytes : 0;
    const bool fill = l.hasFillOpacity != 0 && l.kind != PX_LAYER_GROUP_END;
    const int32_t fillBytes = fill ? kTaggedBlockHeadBytes + kFillOpacityBlockBytes : 0;
    const int32_t mask = l.hasMask != 0 ? kShortMaskDataBytes : 0;
    const int32_t extra =
        4 + mask + 4 + kBlendingRangesBytes + name.fieldBytes(fixed) + name.blockBytes() + divider + fillBytes;
    uint8_t ranges[kBlendingRangesBytes];
    for (int32_t k = 0; k < kBlendingRangesBytes; k += 4) std::memcpy(ranges + k, kBlendingRangeEntry, 4);
    int32_t rc = out.writeU32(static_cast<uint32_t>(extra));
    if (rc == RC_SUCCESS) rc = mask > 0 ? writeMaskData(out, l) : out.writeU32(0);
    if (rc == RC_SUCCESS) rc = out.writeU32(kBlendingRangesBytes);
    if (rc == RC_SUCCESS) rc = out.write(ranges, sizeof ranges);
    if (rc == RC_SUCCESS) rc = name.write(out, fixed);
    if (rc == RC_SUCCESS && fill) rc = writeFillOpacity(out, l);
    if (rc == RC_SUCCESS && divider > 0) rc = writeDivider(out, l);
    return rc;
}

// A marker without a name of its own gets the one Photoshop gives it.
int32_t nameOf(const Plan& plan, int32_t i, LayerName& name) {
    if (plan.layerNames != nullptr) return plan.layerNames->name(i, name);
    const PxSaveLayer& l = plan.layer(i);
    const bool named = l.name != nullptr && l.name[0] != 0;
    return name.fromUtf8(named ? l.name : (l.kind == PX_LAYER_GROUP_END ? kDividerName : ""));
}

int32_t writeRecord(FileWriter& out, const Plan& plan, int32_t i, int64_t* lengthAt) {
    const PxSaveLayer& l = plan.layer(i);
    LayerName name;
    int32_t rc = nameOf(plan, i, name);
    if (rc == RC_SUCCESS) rc = writeRectangle(out, plan, l);
    if (rc == RC_SUCCESS) rc = writeChannelEntries(out, plan, channelsOf(plan, l), lengthAt);
    if (rc == RC_SUCCESS) rc = writeBlendFields(out, l);
    if (rc == RC_SUCCESS) rc = writeExtraData(out, plan, l, name);
    return rc;
}

// ---- Layer channel data -----------------------------------------------------

// Channels of no pixels: the compression word alone, which the entry's
// length already says.
int32_t writeEmptyChannels(FileWriter& out, int32_t count) {
    for (int32_t j = 0; j < count; ++j) {
        if (int32_t rc = out.writeU16(kCompressionRaw); rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// Plane `plane` of a feed as the only plane of a channel.
class OnePlane : public PlaneFeed {
public:
    OnePlane(PlaneFeed& feed, int32_t plane) : feed_(feed), plane_(plane) {}
    int32_t fetch(int32_t, uint32_t y, uint8_t* out) override { return feed_.fetch(plane_, y, out); }

private:
    PlaneFeed& feed_;
    int32_t plane_;
};

// Channels of width x height, channel j from plane j of `source`; each is
// coded on its own and its record entry patched to its length.
int32_t writeChannels(FileWriter& out, const Plan& plan, PlaneFeed& source, uint32_t width, uint32_t height,
                      int32_t count, const int64_t* lengthAt) {
    PlaneShape shape{1, height, width, plan.sampleBytes};
    uint16_t compression = plan.layerCompression;
    if (compression == kCompressionRle && !packedRowsFit(shape.rowBytes(), plan.widths->rowCount)) {
        compression = kCompressionZipPrediction;
    }
    for (int32_t j = 0; j < count; ++j) {
        OnePlane channel(source, j);
        int64_t written = 0;
        int32_t rc = writePlanes(out, plan, compression, channel, shape, plan.layerThreads, written);
        if (rc == RC_SUCCESS) {
            rc = out.patchLength(lengthAt[j], plan.widths->channelLength,
                                 sizeof(uint16_t) + static_cast<uint64_t>(written));
        }
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// Channels from the host's row callback: channel j takes host sample
// sampleOf[j].
int32_t writeHostChannels(FileWriter& out, const Plan& plan, PxSaveRowFn rows, void* context, uint32_t width,
                          uint32_t height, int32_t samples, const int32_t* sampleOf, int32_t count,
                          const int64_t* lengthAt) {
    HostPlanes source(rows, context, width, samples, plan.sampleBytes);
    int32_t rc = source.open();
    if (rc != RC_SUCCESS) return rc;
    source.mapPlanes(sampleOf, count);
    return writeChannels(out, plan, source, width, height, count, lengthAt);
}

int32_t writePixelChannels(FileWriter& out, const Plan& plan, int32_t i, const ChannelList& list, int32_t count,
                           const int64_t* lengthAt) {
    const PxSaveLayer& l = plan.layer(i);
    if (!hasPixels(l)) return writeEmptyChannels(out, count);
    if (plan.layerPlanes != nullptr) {
        int32_t rc = plan.layerPlanes->open(i);
        if (rc == RC_SUCCESS) rc = writeChannels(out, plan, *plan.layerPlanes, l.width, l.height, count, lengthAt);
        plan.layerPlanes->close();
        return rc;
    }
    const int32_t samples = plan.colors + (l.hasAlpha != 0 ? 1 : 0);
    return writeHostChannels(out, plan, l.rows, l.context, l.width, l.height, samples, list.sampleOf, count, lengthAt);
}

// The layer's channels, then the user mask's, in the order the record
// lists them.
int32_t writeLayerChannels(FileWriter& out, const Plan& plan, int32_t i, const int64_t* lengthAt) {
    const PxSaveLayer& l = plan.layer(i);
    const ChannelList list = channelsOf(plan, l);
    const int32_t layerChannels = list.count - (l.hasMask != 0 ? 1 : 0);
    int32_t rc = writePixelChannels(out, plan, i, list, layerChannels, lengthAt);
    if (rc != RC_SUCCESS || l.hasMask == 0) return rc;
    if (!hasMaskPixels(l)) return writeEmptyChannels(out, 1);
    return writeHostChannels(out, plan, l.maskRows, l.maskContext, l.maskWidth, l.maskHeight, 1,
                             &list.sampleOf[layerChannels], 1, &lengthAt[layerChannels]);
}

// ---- The layer and mask section -----------------------------------------------

// The stored count, negative when the merged image has transparency; the
// records; every layer's channel data.
int32_t writeLayerInfoBody(FileWriter& out, const Plan& plan) {
    const int32_t count = plan.compositeAlpha ? -plan.layerCount : plan.layerCount;
    int32_t rc = out.writeU16(static_cast<uint16_t>(static_cast<int16_t>(count)));
    KrnBlock<int64_t> lengthAt;
    if (rc == RC_SUCCESS &&
        !lengthAt.allocate(uint64_t{sizeof(int64_t)} * kMaxLayerChannels * static_cast<uint32_t>(plan.layerCount))) {
        rc = RC_NO_MEMORY;
    }
    for (int32_t i = 0; rc == RC_SUCCESS && i < plan.layerCount; ++i) {
        rc = writeRecord(out, plan, i, &lengthAt[static_cast<size_t>(i) * kMaxLayerChannels]);
    }
    for (int32_t i = 0; rc == RC_SUCCESS && i < plan.layerCount; ++i) {
        rc = writeLayerChannels(out, plan, i, &lengthAt[static_cast<size_t>(i) * kMaxLayerChannels]);
    }
    return rc;
}

// A length field, the body, zero padding to `align` bytes counted in the
// length.
template <typename Body>
int32_t writeLengthPrefixed(FileWriter& out, int32_t width, int32_t align, Body body) {
    int64_t at = 0;
    int32_t rc = out.reserveLength(at, width);
    if (rc == RC_SUCCESS) rc = body();
    const int64_t end = out.tell();
    if (rc == RC_SUCCESS && end < 0) rc = RC_WRITE_FAILED;
    if (rc == RC_SUCCESS) rc = out.writeZeros((align - (end - at - width) % align) % align);
    if (rc == RC_SUCCESS) rc = out.patchLength(at, width);
    return rc;
}

// 16-bit documents keep their records in a global "Lr16" block: the layer
// info itself is empty, and so is the global layer mask.
int32_t writeDeepLayers(FileWriter& out, const Plan& plan) {
    const int32_t width = plan.widths->sectionLength;
    int32_t rc = out.writeLength(0, width);
    if (rc == RC_SUCCESS) rc = out.writeU32(0);
    if (rc == RC_SUCCESS) rc = out.write(key::kSignature.data(), 4);
    if (rc == RC_SUCCESS) rc = out.write(key::kLayers16.data(), 4);
    const int32_t blockWidth = hasLongLength(plan.version, key::kSignature.data(), key::kLayers16.data()) ? 8 : 4;
    if (rc == RC_SUCCESS) rc = writeLengthPrefixed(out, blockWidth, 4, [&] { return writeLayerInfoBody(out, plan); });
    return rc;
}

}  // namespace

int32_t writeLayerAndMask(FileWriter& out, const Plan& plan) {
    const int32_t width = plan.widths->sectionLength;
    if (plan.layerCount == 0) return out.writeLength(0, width);
    // The classic save's short section: its layer information alone, padded
    // to 2, as it has always written it.
    const int32_t align = plan.form.shortSection ? 2 : 4;
    return writeLengthPrefixed(out, width, align, [&] {
        if (plan.deep()) return writeDeepLayers(out, plan);
        int32_t rc = writeLengthPrefixed(out, width, align, [&] { return writeLayerInfoBody(out, plan); });
        if (rc != RC_SUCCESS || plan.form.shortSection) return rc;
        return out.writeU32(0);  // global layer mask: none
    });
}

}  // namespace pxpsd
