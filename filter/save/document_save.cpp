// The extension's save: grey or RGB documents of 8 or 16 bits, with merged
// transparency, layers and folders, resolution and a colour profile, as
// version 1 or 2. Everything the request can be refused for is refused
// before the file exists; rows come from the host's callbacks, a plane at a
// time, so memory is a few rows whatever the size of the image.
#include <px/extension.h>
#include <px/kernel.h>
#include <px/results.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ext/document.h"
#include "host/guards.h"
#include "psd/layout.h"
#include "psd/stream.h"
#include "save/channel_coder.h"

namespace pxpsd {

namespace {

// Opening truncates: an earlier, longer file must not keep its tail.
constexpr int32_t kCreateAccess = KRN_O_CREAT | KRN_O_RDWR | KRN_O_TRUNC;
constexpr int32_t kMaxLayerCount = std::numeric_limits<int16_t>::max();
constexpr int32_t kMaxSamples = 4;               // RGB and alpha
constexpr int32_t kDefaultResolution = 72;
constexpr int32_t kMaxResolution = 65535;        // the integer half of 16.16
constexpr uint32_t kMaxProfileBytes = 64u << 20;  // far beyond any real profile
// A layer name is kept to this many bytes of UTF-8 (cut at a character),
// which a reader's description record holds whole.
constexpr int32_t kMaxNameBytes = 1023;
constexpr int32_t kPascalNameMax = 255;
constexpr int32_t kNameAlignment = 4;
constexpr int32_t kResourceBlockFixed = kResourceHeadBytes + kEmptyResourceName + kResourceSizeBytes;

// The colour engine's sRGB profile, made at build time.
constexpr uint8_t kSrgbProfile[] = {
#include "srgb_profile.inc"
};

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

bool isFolder(const PxSaveLayer& l) { return l.kind == PX_LAYER_GROUP || l.kind == PX_LAYER_GROUP_END; }
bool hasPixels(const PxSaveLayer& l) { return !isFolder(l) && l.width > 0 && l.height > 0; }
bool keyIsZero(const char key[4]) { return key[0] == 0 && key[1] == 0 && key[2] == 0 && key[3] == 0; }

// ---- Checking the request ---------------------------------------------------

// The host's array steps by the record size it was built with; each record
// is copied as far as its size reaches, so an older host's records read as
// the first fields of ours.
int32_t copyLayers(const PxSaveRequest& r, Plan& plan) {
    if (r.layerCount < 0 || r.layerCount > kMaxLayerCount) return RC_BAD_PARAMETER;
    if (r.layerCount > 0 && r.layers == nullptr) return RC_BAD_PARAMETER;
    plan.layerCount = r.layerCount;
    if (r.layerCount == 0) return RC_SUCCESS;
    const auto* base = reinterpret_cast<const uint8_t*>(r.layers);
    uint32_t stride = 0;
    std::memcpy(&stride, base, sizeof stride);
    if (stride < sizeof(PxSaveLayer)) return RC_BAD_PARAMETER;
    if (!plan.layers.allocate(uint64_t{sizeof(PxSaveLayer)} * static_cast<uint32_t>(r.layerCount))) return RC_NO_MEMORY;
    for (int32_t i = 0; i < r.layerCount; ++i) {
        const uint8_t* record = base + uint64_t{stride} * static_cast<uint32_t>(i);
        uint32_t size = 0;
        std::memcpy(&size, record, sizeof size);
        if (size != stride) return RC_BAD_PARAMETER;
        PxSaveLayer local{};
        std::memcpy(&local, record, std::min<size_t>(size, sizeof local));
        local.structSize = sizeof local;
        plan.layers[static_cast<size_t>(i)] = local;
    }
    return RC_SUCCESS;
}

int32_t checkLayer(const PxSaveLayer& l) {
    if (l.kind != PX_LAYER_PIXEL && !isFolder(l)) return RC_BAD_PARAMETER;
    if (isFolder(l)) return RC_SUCCESS;  // folders and markers carry no pixels
    if ((l.width == 0) != (l.height == 0)) return RC_BAD_PARAMETER;
    if (l.width == 0) return RC_SUCCESS;
    if (l.rows == nullptr) return RC_BAD_PARAMETER;
    if (l.width > kWidthsV2.maxSide || l.height > kWidthsV2.maxSide) return RC_BAD_PARAMETER;
    const int64_t right = int64_t{l.left} + l.width;
    const int64_t bottom = int64_t{l.top} + l.height;
    if (right > INT32_MAX || bottom > INT32_MAX) return RC_BAD_PARAMETER;
    return RC_SUCCESS;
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
    uint32_t side = std::max(plan.request->width, plan.request->height);
    for (int32_t i = 0; i < plan.layerCount; ++i) {
        const PxSaveLayer& l = plan.layer(i);
        if (hasPixels(l)) side = std::max({side, l.width, l.height});
    }
    return side;
}

int32_t chooseVersion(Plan& plan) {
    const uint32_t side = longestSide(plan);
    if (side > kWidthsV2.maxSide) return RC_BAD_PARAMETER;
    int32_t asked = plan.request->version;
    if (asked == 0) asked = side > kWidthsV1.maxSide ? kVersionLarge : kVersion;
    if (asked != kVersion && asked != kVersionLarge) return RC_BAD_PARAMETER;
    if (asked == kVersion && side > kWidthsV1.maxSide) return RC_BAD_PARAMETER;
    plan.version = static_cast<uint16_t>(asked);
    plan.widths = &widthsFor(plan.version);
    return RC_SUCCESS;
}

// Run-length rows must fit a size entry: a version-1 16-bit row that might
// not is stored raw in the composite and ZIP-coded in a layer. The
// composite stays run-length unless ZIP is asked for, since most readers
// refuse a ZIP composite; 16-bit layers are ZIP-coded as Photoshop's are,
// 8-bit layers run-length (see the save benchmark).
void chooseCompression(Plan& plan) {
    const int32_t asked = plan.request->compression;
    const int32_t entry = plan.widths->rowCount;
    const uint64_t widest = uint64_t{plan.request->width} * static_cast<uint32_t>(plan.sampleBytes);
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
        if (r.profile == nullptr || r.profileSize > kMaxProfileBytes) return RC_BAD_PARAMETER;
        plan.profile = r.profile;
        plan.profileSize = r.profileSize;
    } else if (r.srgb != 0) {
        plan.profile = kSrgbProfile;
        plan.profileSize = sizeof kSrgbProfile;
    }
    return RC_SUCCESS;
}

int32_t checkResolution(int32_t asked, int32_t& out) {
    if (asked < 0 || asked > kMaxResolution) return RC_BAD_PARAMETER;
    out = asked == 0 ? kDefaultResolution : asked;
    return RC_SUCCESS;
}

int32_t planSave(const PxSaveRequest& r, Plan& plan) {
    plan.request = &r;
    if (r.fileName == nullptr || r.rows == nullptr) return RC_BAD_PARAMETER;
    if (r.colorMode != kModeGrayscale && r.colorMode != kModeRgb) return RC_BAD_PARAMETER;
    if (r.depth != 8 && r.depth != 16) return RC_BAD_BITS_PER_PIXEL;
    if (r.width == 0 || r.height == 0) return RC_BAD_PARAMETER;
    const int32_t c = r.compression;
    if (c != PX_SAVE_COMPRESSION_AUTO && c != PX_SAVE_COMPRESSION_RLE && c != PX_SAVE_COMPRESSION_ZIP) {
        return RC_BAD_PARAMETER;
    }
    plan.colors = r.colorMode == kModeRgb ? 3 : 1;
    plan.sampleBytes = r.depth / 8;
    plan.compositeChannels = plan.colors + (r.hasAlpha != 0 ? 1 : 0);
    int32_t rc = checkResolution(r.xResolution, plan.xResolution);
    if (rc == RC_SUCCESS) rc = checkResolution(r.yResolution, plan.yResolution);
    if (rc == RC_SUCCESS) rc = checkProfile(r, plan);
    if (rc == RC_SUCCESS) rc = copyLayers(r, plan);
    for (int32_t i = 0; rc == RC_SUCCESS && i < plan.layerCount; ++i) rc = checkLayer(plan.layer(i));
    if (rc == RC_SUCCESS) rc = checkFolders(plan);
    if (rc == RC_SUCCESS) rc = chooseVersion(plan);
    if (rc == RC_SUCCESS) chooseCompression(plan);
    return rc;
}

// ---- Rows -------------------------------------------------------------------

// Rows of interleaved samples from a host callback, handed out one sample
// plane at a time as big-endian bytes.
class HostPlanes : public PlaneRows {
public:
    HostPlanes(PxSaveRowFn rows, void* context, uint32_t width, int32_t samples, int32_t sampleBytes)
        : rows_(rows), context_(context), width_(width), samples_(samples), sampleBytes_(sampleBytes) {}

    int32_t open() {
        const uint64_t bytes = uint64_t{width_} * static_cast<uint32_t>(samples_ * sampleBytes_);
        return row_.allocate(bytes) ? RC_SUCCESS : RC_NO_MEMORY;
    }

    // From now on plane k delivers host sample sampleOf[k].
    void mapPlanes(const int32_t* sampleOf, int32_t planes) {
        for (int32_t k = 0; k < planes; ++k) sampleOf_[k] = sampleOf[k];
    }

    // Colour samples are blended onto white by the alpha sample (the last
    // one), as merged images with transparency are stored: readers take
    // the white out again.
    void matteOnWhite() { matte_ = true; }

    int32_t fetch(int32_t plane, uint32_t y, uint8_t* out) override {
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
                for (uint32_t x = 0; x < width_; ++x) out[x] = in[static_cast<size_t>(x) * samples_];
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

private:
    static uint32_t matteSample(uint32_t colour, uint32_t alpha, uint32_t top) {
        const uint64_t v = uint64_t{colour} * alpha + uint64_t{top} * (top - alpha) + top / 2;
        return static_cast<uint32_t>(v / top);
    }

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
int32_t writePlanes(FileWriter& out, const Plan& plan, uint16_t compression, PlaneRows& source,
                    const PlaneShape& shape, int64_t& written) {
    CoderBuffers buffers;
    int32_t rc = buffers.allocate(shape.rowBytes());
    if (rc == RC_SUCCESS) rc = out.writeU16(compression);
    if (rc != RC_SUCCESS) return rc;
    written = 0;
    switch (compression) {
        case kCompressionRaw: return writeRawPlanes(out, source, shape, buffers, written);
        case kCompressionRle: return writeRlePlanes(out, source, shape, plan.widths->rowCount, buffers, written);
        default: return writeZipPlanes(out, source, shape, buffers, written);
    }
}

// ---- Header and resources ---------------------------------------------------

int32_t writeHeader(FileWriter& out, const Plan& plan) {
    FileHeader h{};
    std::memcpy(h.signature, kSignature, sizeof kSignature);
    h.version = plan.version;
    h.channels = static_cast<int16_t>(plan.compositeChannels);
    h.rows = plan.request->height;
    h.columns = plan.request->width;
    h.depth = static_cast<int16_t>(plan.request->depth);
    h.mode = static_cast<int16_t>(plan.request->colorMode);
    h.colorModeLength = 0;
    uint8_t bytes[kHeaderAndLengthSize];
    encodeFileHeader(h, bytes);
    return out.write(bytes, sizeof bytes);
}

int32_t writeResourceHead(FileWriter& out, uint16_t id, uint32_t size) {
    int32_t rc = out.write(kResourceSignature, sizeof kResourceSignature);
    if (rc == RC_SUCCESS) rc = out.writeU16(id);
    if (rc == RC_SUCCESS) rc = out.writeU16(0);  // empty name, padded
    if (rc == RC_SUCCESS) rc = out.writeU32(size);
    return rc;
}

int32_t writeResolution(FileWriter& out, const Plan& plan) {
    uint8_t info[kResolutionDataSize] = {};
    storeU32(info + resolution::kHorizontal, static_cast<uint32_t>(plan.xResolution) << kFixedFractionBits);
    storeU16(info + resolution::kHorizontalUnit, kUnitInch);
    storeU16(info + resolution::kWidthUnit, kUnitInch);
    storeU32(info + resolution::kVertical, static_cast<uint32_t>(plan.yResolution) << kFixedFractionBits);
    storeU16(info + resolution::kVerticalUnit, kUnitInch);
    storeU16(info + resolution::kHeightUnit, kUnitInch);
    int32_t rc = writeResourceHead(out, kResolutionResourceId, kResolutionDataSize);
    return rc == RC_SUCCESS ? out.write(info, sizeof info) : rc;
}

// The profile's bytes as they are, padded to an even size.
int32_t writeProfile(FileWriter& out, const Plan& plan) {
    int32_t rc = writeResourceHead(out, kResourceIccProfile, plan.profileSize);
    if (rc == RC_SUCCESS) rc = out.write(plan.profile, plan.profileSize);
    if (rc == RC_SUCCESS && plan.profileSize % 2 != 0) rc = out.writeU8(0);
    return rc;
}

int32_t writeResources(FileWriter& out, const Plan& plan) {
    uint64_t length = kResourceBlockFixed + kResolutionDataSize;
    if (plan.profileSize > 0) length += kResourceBlockFixed + plan.profileSize + plan.profileSize % 2;
    int32_t rc = out.writeU32(static_cast<uint32_t>(length));
    if (rc == RC_SUCCESS) rc = writeResolution(out, plan);
    if (rc == RC_SUCCESS && plan.profileSize > 0) rc = writeProfile(out, plan);
    return rc;
}

// ---- Layer records ----------------------------------------------------------

// The channels a record lists: transparency (-1) when the layer has one or
// is a folder record, then the colour channels.
struct ChannelList {
    int32_t count = 0;
    int16_t ids[kMaxSamples] = {};
    int32_t sampleOf[kMaxSamples] = {};  // host sample of each channel
};

ChannelList channelsOf(const Plan& plan, const PxSaveLayer& l) {
    ChannelList list;
    if (isFolder(l) || l.hasAlpha != 0) {
        list.ids[list.count] = kChannelTransparency;
        list.sampleOf[list.count++] = plan.colors;
    }
    for (int32_t c = 0; c < plan.colors; ++c) {
        list.ids[list.count] = static_cast<int16_t>(c);
        list.sampleOf[list.count++] = c;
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
        const char* text = l.kind == PX_LAYER_GROUP_END ? kDividerName : (l.name != nullptr ? l.name : "");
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

// No mask, neutral blending ranges, the name, its unicode block and, for
// folders, the divider block.
int32_t writeExtraData(FileWriter& out, const PxSaveLayer& l, const RecordName& name) {
    const int32_t divider = isFolder(l) ? kTaggedBlockHeadBytes + kDividerBlockBytes : 0;
    const int32_t extra = 4 + 4 + kBlendingRangesBytes + name.fieldBytes() + name.blockBytes() + divider;
    uint8_t ranges[kBlendingRangesBytes];
    for (int32_t k = 0; k < kBlendingRangesBytes; k += 4) std::memcpy(ranges + k, kBlendingRangeEntry, 4);
    int32_t rc = out.writeU32(static_cast<uint32_t>(extra));
    if (rc == RC_SUCCESS) rc = out.writeU32(0);
    if (rc == RC_SUCCESS) rc = out.writeU32(kBlendingRangesBytes);
    if (rc == RC_SUCCESS) rc = out.write(ranges, sizeof ranges);
    if (rc == RC_SUCCESS) rc = name.write(out);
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

int32_t writeLayerChannels(FileWriter& out, const Plan& plan, const PxSaveLayer& l, const int64_t* lengthAt) {
    const ChannelList list = channelsOf(plan, l);
    if (!hasPixels(l)) {
        for (int32_t j = 0; j < list.count; ++j) {
            if (int32_t rc = out.writeU16(kCompressionRaw); rc != RC_SUCCESS) return rc;
        }
        return RC_SUCCESS;
    }
    const int32_t samples = plan.colors + (l.hasAlpha != 0 ? 1 : 0);
    HostPlanes source(l.rows, l.context, l.width, samples, plan.sampleBytes);
    int32_t rc = source.open();
    if (rc != RC_SUCCESS) return rc;
    PlaneShape shape{1, l.height, l.width, plan.sampleBytes};
    uint16_t compression = plan.layerCompression;
    if (compression == kCompressionRle && !packedRowsFit(shape.rowBytes(), plan.widths->rowCount)) {
        compression = kCompressionZipPrediction;
    }
    for (int32_t j = 0; j < list.count; ++j) {
        // Each channel is one plane of its own: the source hands out the
        // channel's sample as plane 0.
        source.mapPlanes(&list.sampleOf[j], 1);
        int64_t written = 0;
        rc = writePlanes(out, plan, compression, source, shape, written);
        if (rc == RC_SUCCESS) {
            rc = out.patchLength(lengthAt[j], plan.widths->channelLength, sizeof(uint16_t) + static_cast<uint64_t>(written));
        }
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// ---- The layer and mask section -----------------------------------------------

// The stored count, negative when the merged image has transparency; the
// records; every layer's channel data.
int32_t writeLayerInfoBody(FileWriter& out, const Plan& plan) {
    const int32_t count = plan.request->hasAlpha != 0 ? -plan.layerCount : plan.layerCount;
    int32_t rc = out.writeU16(static_cast<uint16_t>(static_cast<int16_t>(count)));
    KrnBlock<int64_t> lengthAt;
    if (rc == RC_SUCCESS && !lengthAt.allocate(uint64_t{sizeof(int64_t)} * kMaxSamples * static_cast<uint32_t>(plan.layerCount))) {
        rc = RC_NO_MEMORY;
    }
    for (int32_t i = 0; rc == RC_SUCCESS && i < plan.layerCount; ++i) {
        rc = writeRecord(out, plan, plan.layer(i), &lengthAt[static_cast<size_t>(i) * kMaxSamples]);
    }
    for (int32_t i = 0; rc == RC_SUCCESS && i < plan.layerCount; ++i) {
        rc = writeLayerChannels(out, plan, plan.layer(i), &lengthAt[static_cast<size_t>(i) * kMaxSamples]);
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

int32_t writeLayerAndMask(FileWriter& out, const Plan& plan) {
    const int32_t width = plan.widths->sectionLength;
    if (plan.layerCount == 0) return out.writeLength(0, width);
    return writeLengthPrefixed(out, width, [&] {
        if (plan.deep()) return writeDeepLayers(out, plan);
        int32_t rc = writeLengthPrefixed(out, width, [&] { return writeLayerInfoBody(out, plan); });
        return rc == RC_SUCCESS ? out.writeU32(0) : rc;  // global layer mask: none
    });
}

// ---- The merged image -------------------------------------------------------------

int32_t writeComposite(FileWriter& out, const Plan& plan) {
    const PxSaveRequest& r = *plan.request;
    HostPlanes source(r.rows, r.context, r.width, plan.compositeChannels, plan.sampleBytes);
    const int32_t order[kMaxSamples] = {0, 1, 2, 3};
    int32_t rc = source.open();
    if (rc != RC_SUCCESS) return rc;
    source.mapPlanes(order, plan.compositeChannels);
    if (r.hasAlpha != 0) source.matteOnWhite();
    PlaneShape shape{plan.compositeChannels, r.height, r.width, plan.sampleBytes};
    int64_t written = 0;
    return writePlanes(out, plan, plan.compositeCompression, source, shape, written);
}

int32_t writeDocument(FileWriter& out, const Plan& plan) {
    int32_t rc = writeHeader(out, plan);
    if (rc == RC_SUCCESS) rc = writeResources(out, plan);
    if (rc == RC_SUCCESS) rc = writeLayerAndMask(out, plan);
    if (rc == RC_SUCCESS) rc = writeComposite(out, plan);
    return rc;
}

}  // namespace

int32_t saveDocument(const PxSaveRequest& request) {
    Plan plan;
    int32_t rc = planSave(request, plan);
    if (rc != RC_SUCCESS) return rc;
    KrnFileGuard file(KrnOpenFile(request.fileName, kCreateAccess, KRN_S_IWRITE));
    if (!file.valid()) return RC_CREATE_FAILED;
    FileWriter out(file.get());
    rc = writeDocument(out, plan);
    if (rc != RC_SUCCESS) return rc;
    // Writes are buffered: a flush that fails on close is a failed save.
    return file.close() == RC_SUCCESS ? RC_SUCCESS : RC_WRITE_FAILED;
}

}  // namespace pxpsd
