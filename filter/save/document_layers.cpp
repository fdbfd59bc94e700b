// The layer records, their channel data and the section that holds them.
#include <px/kernel.h>
#include <px/results.h>

#include <cstring>

#include "save/document_plan.h"

namespace pxpsd {

namespace {

// A layer name is kept to this many bytes of UTF-8 (cut at a character),
// which a reader's description record holds whole.
constexpr int32_t kMaxNameBytes = 1023;
constexpr int32_t kPascalNameMax = 255;
constexpr int32_t kNameAlignment = 4;

bool keyIsZero(const char key[4]) { return key[0] == 0 && key[1] == 0 && key[2] == 0 && key[3] == 0; }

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

// The UTF-8 bytes of a name that are used: at most kMaxNameBytes, cut
// where a character begins.
int32_t cutName(const char* text, int32_t limit) {
    int32_t n = 0;
    while (n <= limit && text[n] != 0) ++n;
    if (n <= limit) return n;
    n = limit;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// A record's name: the Pascal field (cut to 255 bytes, padded with its
// length byte to 4) and the unicode block, which keeps the name whole.
class RecordName {
public:
    int32_t prepare(const PxSaveLayer& l) {
        // A marker without a name of its own gets the one Photoshop gives it.
        const bool named = l.name != nullptr && l.name[0] != 0;
        const char* text = named ? l.name : (l.kind == PX_LAYER_GROUP_END ? kDividerName : "");
        text_ = text;
        bytes_ = cutName(text, kMaxNameBytes);
        pascalBytes_ = cutName(text, kPascalNameMax);
        units_ = 0;
        if (bytes_ > 0) {
            const int32_t needed = KrnMultiByteToWide(text, bytes_, nullptr, 0);
            if (needed > 0) {
                if (!wide_.allocate(uint64_t{2} * static_cast<uint32_t>(needed))) return RC_NO_MEMORY;
                units_ = KrnMultiByteToWide(text, bytes_, wide_.get(), needed);
            }
        }
        return RC_SUCCESS;
    }

    int32_t fieldBytes() const { return alignUp(1 + pascalBytes_, kNameAlignment); }
    int32_t blockData() const { return alignUp(4 + 2 * units_, kTaggedBlockAlignment); }
    int32_t blockBytes() const { return kTaggedBlockHeadBytes + blockData(); }

    int32_t write(FileWriter& out) const {
        int32_t rc = out.writeU8(static_cast<uint8_t>(pascalBytes_));
        if (rc == RC_SUCCESS) rc = out.write(text_, pascalBytes_);
        if (rc == RC_SUCCESS) rc = out.writeZeros(fieldBytes() - 1 - pascalBytes_);
        if (rc == RC_SUCCESS) rc = out.write(kResourceSignature, 4);
        if (rc == RC_SUCCESS) rc = out.write(kKeyUnicodeName, 4);
        if (rc == RC_SUCCESS) rc = out.writeU32(static_cast<uint32_t>(blockData()));
        if (rc == RC_SUCCESS) rc = out.writeU32(static_cast<uint32_t>(units_));
        for (int32_t k = 0; rc == RC_SUCCESS && k < units_; ++k) rc = out.writeU16(wide_[static_cast<size_t>(k)]);
        if (rc == RC_SUCCESS) rc = out.writeZeros(blockData() - 4 - 2 * units_);
        return rc;
    }

private:
    static int32_t alignUp(int32_t n, int32_t a) { return (n + a - 1) / a * a; }

    const char* text_ = "";
    int32_t bytes_ = 0;
    int32_t pascalBytes_ = 0;
    int32_t units_ = 0;
    KrnBlock<char16_t> wide_;
};

void blendKeyOf(const PxSaveLayer& l, char key[4]) {
    if (!keyIsZero(l.blendKey)) {
        std::memcpy(key, l.blendKey, 4);
        return;
    }
    std::memcpy(key, l.kind == PX_LAYER_GROUP ? kBlendPassThrough : kBlendNormal, 4);
}

uint8_t flagsOf(const PxSaveLayer& l) {
    uint8_t flags = static_cast<uint8_t>((l.flags & kLayerFlagHidden) | kLayerFlagBit4Valid);
    if (isFolder(l)) flags |= kLayerFlagPixelsIrrelevant;
    return flags;
}

int32_t writeRectangle(FileWriter& out, const PxSaveLayer& l) {
    const bool pixels = hasPixels(l);
    const int32_t top = pixels ? l.top : 0;
    const int32_t left = pixels ? l.left : 0;
    const int32_t bottom = pixels ? static_cast<int32_t>(int64_t{l.top} + l.height) : 0;
    const int32_t right = pixels ? static_cast<int32_t>(int64_t{l.left} + l.width) : 0;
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

int32_t writeBlendFields(FileWriter& out, const PxSaveLayer& l) {
    char key[4];
    blendKeyOf(l, key);
    uint8_t b[kBlendFields];
    std::memcpy(b, kResourceSignature, 4);
    std::memcpy(b + 4, key, 4);
    b[8] = l.opacity;
    b[9] = l.clipping != 0 ? 1 : 0;
    b[10] = flagsOf(l);
    b[11] = 0;
    return out.write(b, sizeof b);
}

int32_t writeDivider(FileWriter& out, const PxSaveLayer& l) {
    char key[4];
    blendKeyOf(l, key);
    if (l.kind == PX_LAYER_GROUP_END) std::memcpy(key, kBlendNormal, 4);
    int32_t rc = out.write(kResourceSignature, 4);
    if (rc == RC_SUCCESS) rc = out.write(kKeySectionDivider, 4);
    if (rc == RC_SUCCESS) rc = out.writeU32(kDividerBlockBytes);
    if (rc == RC_SUCCESS) rc = out.writeU32(l.kind == PX_LAYER_GROUP ? kDividerOpenFolder : kDividerBoundary);
    if (rc == RC_SUCCESS) rc = out.write(kResourceSignature, 4);
    if (rc == RC_SUCCESS) rc = out.write(key, 4);
    return rc;
}

// Fill opacity, kept apart from the layer's opacity: one byte padded to 4.
constexpr int32_t kFillOpacityBlockBytes = 4;

int32_t writeFillOpacity(FileWriter& out, const PxSaveLayer& l) {
    int32_t rc = out.write(kResourceSignature, 4);
    if (rc == RC_SUCCESS) rc = out.write("iOpa", 4);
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
int32_t writeExtraData(FileWriter& out, const PxSaveLayer& l, const RecordName& name) {
    const int32_t divider = isFolder(l) ? kTaggedBlockHeadBytes + kDividerBlockBytes : 0;
    const bool fill = l.hasFillOpacity != 0 && l.kind != PX_LAYER_GROUP_END;
    const int32_t fillBytes = fill ? kTaggedBlockHeadBytes + kFillOpacityBlockBytes : 0;
    const int32_t mask = l.hasMask != 0 ? kShortMaskDataBytes : 0;
    const int32_t extra =
        4 + mask + 4 + kBlendingRangesBytes + name.fieldBytes() + name.blockBytes() + divider + fillBytes;
    uint8_t ranges[kBlendingRangesBytes];
    for (int32_t k = 0; k < kBlendingRangesBytes; k += 4) std::memcpy(ranges + k, kBlendingRangeEntry, 4);
    int32_t rc = out.writeU32(static_cast<uint32_t>(extra));
    if (rc == RC_SUCCESS) rc = mask > 0 ? writeMaskData(out, l) : out.writeU32(0);
    if (rc == RC_SUCCESS) rc = out.writeU32(kBlendingRangesBytes);
    if (rc == RC_SUCCESS) rc = out.write(ranges, sizeof ranges);
    if (rc == RC_SUCCESS) rc = name.write(out);
    if (rc == RC_SUCCESS && fill) rc = writeFillOpacity(out, l);
    if (rc == RC_SUCCESS && divider > 0) rc = writeDivider(out, l);
    return rc;
}

int32_t writeRecord(FileWriter& out, const Plan& plan, const PxSaveLayer& l, int64_t* lengthAt) {
    RecordName name;
    int32_t rc = name.prepare(l);
    if (rc == RC_SUCCESS) rc = writeRectangle(out, l);
    if (rc == RC_SUCCESS) rc = writeChannelEntries(out, plan, channelsOf(plan, l), lengthAt);
    if (rc == RC_SUCCESS) rc = writeBlendFields(out, l);
    if (rc == RC_SUCCESS) rc = writeExtraData(out, l, name);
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

// Channels of width x height from one host row source, channel j taking
// host sample sampleOf[j]; each channel is one plane of its own.
int32_t writeSourceChannels(FileWriter& out, const Plan& plan, HostPlanes& source, uint32_t width, uint32_t height,
                            const int32_t* sampleOf, int32_t count, const int64_t* lengthAt) {
    int32_t rc = source.open();
    if (rc != RC_SUCCESS) return rc;
    PlaneShape shape{1, height, width, plan.sampleBytes};
    uint16_t compression = plan.layerCompression;
    if (compression == kCompressionRle && !packedRowsFit(shape.rowBytes(), plan.widths->rowCount)) {
        compression = kCompressionZipPrediction;
    }
    for (int32_t j = 0; j < count; ++j) {
        source.mapPlanes(&sampleOf[j], 1);
        int64_t written = 0;
        rc = writePlanes(out, plan, compression, source, shape, written);
        if (rc == RC_SUCCESS) {
            rc = out.patchLength(lengthAt[j], plan.widths->channelLength, sizeof(uint16_t) + static_cast<uint64_t>(written));
        }
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// The layer's channels, then the user mask's, in the order the record
// lists them.
int32_t writeLayerChannels(FileWriter& out, const Plan& plan, const PxSaveLayer& l, const int64_t* lengthAt) {
    const ChannelList list = channelsOf(plan, l);
    const int32_t layerChannels = list.count - (l.hasMask != 0 ? 1 : 0);
    int32_t rc = RC_SUCCESS;
    if (!hasPixels(l)) {
        rc = writeEmptyChannels(out, layerChannels);
    } else {
        const int32_t samples = plan.colors + (l.hasAlpha != 0 ? 1 : 0);
        HostPlanes source(l.rows, l.context, l.width, samples, plan.sampleBytes);
        rc = writeSourceChannels(out, plan, source, l.width, l.height, list.sampleOf, layerChannels, lengthAt);
    }
    if (rc != RC_SUCCESS || l.hasMask == 0) return rc;
    if (!hasMaskPixels(l)) return writeEmptyChannels(out, 1);
    HostPlanes mask(l.maskRows, l.maskContext, l.maskWidth, 1, plan.sampleBytes);
    return writeSourceChannels(out, plan, mask, l.maskWidth, l.maskHeight, &list.sampleOf[layerChannels], 1,
                               &lengthAt[layerChannels]);
}

// ---- The layer and mask section -----------------------------------------------

// The stored count, negative when the merged image has transparency; the
// records; every layer's channel data.
int32_t writeLayerInfoBody(FileWriter& out, const Plan& plan) {
    const int32_t count = plan.request->hasAlpha != 0 ? -plan.layerCount : plan.layerCount;
    int32_t rc = out.writeU16(static_cast<uint16_t>(static_cast<int16_t>(count)));
    KrnBlock<int64_t> lengthAt;
    if (rc == RC_SUCCESS && !lengthAt.allocate(uint64_t{sizeof(int64_t)} * kMaxLayerChannels * static_cast<uint32_t>(plan.layerCount))) {
        rc = RC_NO_MEMORY;
    }
    for (int32_t i = 0; rc == RC_SUCCESS && i < plan.layerCount; ++i) {
        rc = writeRecord(out, plan, plan.layer(i), &lengthAt[static_cast<size_t>(i) * kMaxLayerChannels]);
    }
    for (int32_t i = 0; rc == RC_SUCCESS && i < plan.layerCount; ++i) {
        rc = writeLayerChannels(out, plan, plan.layer(i), &lengthAt[static_cast<size_t>(i) * kMaxLayerChannels]);
    }
    return rc;
}

// A length field, the body, zero padding to 4 bytes counted in the length.
template <typename Body>
int32_t writeLengthPrefixed(FileWriter& out, int32_t width, Body body) {
    int64_t at = 0;
    int32_t rc = out.reserveLength(at, width);
    if (rc == RC_SUCCESS) rc = body();
    const int64_t end = out.tell();
    if (rc == RC_SUCCESS && end < 0) rc = RC_WRITE_FAILED;
    if (rc == RC_SUCCESS) rc = out.writeZeros((4 - (end - at - width) % 4) % 4);
    if (rc == RC_SUCCESS) rc = out.patchLength(at, width);
    return rc;
}

// 16-bit documents keep their records in a global "Lr16" block: the layer
// info itself is empty, and so is the global layer mask.
int32_t writeDeepLayers(FileWriter& out, const Plan& plan) {
    const int32_t width = plan.widths->sectionLength;
    int32_t rc = out.writeLength(0, width);
    if (rc == RC_SUCCESS) rc = out.writeU32(0);
    if (rc == RC_SUCCESS) rc = out.write(kResourceSignature, 4);
    if (rc == RC_SUCCESS) rc = out.write(kKeyLayers16, 4);
    const int32_t blockWidth = hasLongLength(plan.version, kResourceSignature, kKeyLayers16) ? 8 : 4;
    if (rc == RC_SUCCESS) rc = writeLengthPrefixed(out, blockWidth, [&] { return writeLayerInfoBody(out, plan); });
    return rc;
}

}  // namespace

int32_t writeLayerAndMask(FileWriter& out, const Plan& plan) {
    const int32_t width = plan.widths->sectionLength;
    if (plan.layerCount == 0) return out.writeLength(0, width);
    return writeLengthPrefixed(out, width, [&] {
        if (plan.deep()) return writeDeepLayers(out, plan);
        int32_t rc = writeLengthPrefixed(out, width, [&] { return writeLayerInfoBody(out, plan); });
        return rc == RC_SUCCESS ? out.writeU32(0) : rc;  // global layer mask: none
    });
}

}  // namespace pxpsd
