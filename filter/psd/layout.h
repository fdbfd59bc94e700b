// The PSD (version 1) file layout, described once for every reader and the
// writer: section order, field widths, constants and the small structs that
// carry header, resource and layer-record fields.
#pragma once

#include <cstdint>
#include <cstring>

#include "psd/keys.h"

namespace pxpsd {

inline constexpr char kSignature[4] = {'8', 'B', 'P', 'S'};
inline constexpr char kResourceSignature[4] = {'8', 'B', 'I', 'M'};
inline constexpr char kBlendNormal[4] = {'n', 'o', 'r', 'm'};
inline constexpr uint16_t kVersion = 1;
inline constexpr uint16_t kVersionLarge = 2;  // PSB
inline constexpr int32_t kFormatCode = 76;

// Header: 26 bytes at 0, then the colour-mode data length at 26.
inline constexpr int32_t kHeaderSize = 26;
inline constexpr int32_t kColorModeLengthPos = 26;
inline constexpr int32_t kColorModeDataPos = 30;
inline constexpr int32_t kHeaderAndLengthSize = 30;

namespace header {
inline constexpr int kSignature = 0;  // 4 bytes
inline constexpr int kVersion = 4;    // 2
inline constexpr int kReserved = 6;   // 6
inline constexpr int kChannels = 12;  // 2, signed
inline constexpr int kRows = 14;      // 4
inline constexpr int kColumns = 18;   // 4
inline constexpr int kDepth = 22;     // 2
inline constexpr int kMode = 24;      // 2
}  // namespace header

enum ColorMode : int16_t {
    kModeBitmap = 0,
    kModeGrayscale = 1,
    kModeIndexed = 2,
    kModeRgb = 3,
    kModeCmyk = 4,
    kModeMultichannel = 7,
    kModeDuotone = 8,
    kModeLab = 9,
};

enum Compression : uint16_t {
    kCompressionRaw = 0,
    kCompressionRle = 1,
    kCompressionZip = 2,
    kCompressionZipPrediction = 3,
};

// Indexed colour: 256 reds, 256 greens, 256 blues.
inline constexpr int32_t kPaletteBytes = 768;
inline constexpr int32_t kPaletteEntries = 256;

// Image resources.
inline constexpr uint16_t kResolutionResourceId = 1005;
inline constexpr int32_t kResolutionDataSize = 16;
inline constexpr int32_t kResourceBlockMinimum = 12;  // signature, id, empty name, size
inline constexpr uint16_t kUnitInch = 1;
inline constexpr uint16_t kUnitCentimetre = 2;
inline constexpr int32_t kResourceHeadBytes = 6;  // signature (4), id (2)
inline constexpr int32_t kEmptyResourceName = 2;  // length byte 0 and its pad byte
inline constexpr int32_t kResourceSizeBytes = 4;  // data size field

// The resolution resource's data: per axis a 16.16 value in pixels per inch,
// the unit it is shown in, and the unit of the image's printed size.
namespace resolution {
inline constexpr int kHorizontal = 0;      // 4 bytes, 16.16
inline constexpr int kHorizontalUnit = 4;  // 2
inline constexpr int kWidthUnit = 6;       // 2
inline constexpr int kVertical = 8;        // 4, 16.16
inline constexpr int kVerticalUnit = 12;   // 2
inline constexpr int kHeightUnit = 14;     // 2
}  // namespace resolution
// 16.16 fixed point: integer part in the high half.
inline constexpr uint32_t kFixedHalf = 0x8000;
inline constexpr int kFixedFractionBits = 16;

// Run-length image data: a table of one 2-byte packed size per plane row
// comes before the packed rows.
inline constexpr int32_t kRowSizeEntryBytes = 2;

// Layer and mask information.
inline constexpr int32_t kLayerInfoLengthBytes = 4;
inline constexpr int32_t kLayerRecordsOffset = 10;  // section length, info length, count
inline constexpr int32_t kLayerRectAndCount = 18;   // top, left, bottom, right, channel count
inline constexpr int32_t kChannelInfoEntry = 6;     // id (2), data length (4)
inline constexpr int32_t kBlendFields = 12;         // signature, key, opacity, clipping, flags, filler
inline constexpr int32_t kMaskRectBytes = 16;
inline constexpr int16_t kChannelTransparency = -1;
inline constexpr int16_t kChannelUserMask = -2;
inline constexpr int16_t kChannelRealUserMask = -3;
// The short form of a record's mask data: rectangle, default colour, flags
// and two bytes of padding.
inline constexpr int32_t kShortMaskDataBytes = kMaskRectBytes + 4;

// Layer record fields as the writer fills them. Its extra data hold no mask,
// the neutral blending ranges and a fixed 256-byte name field (length byte
// 255, the text, zero fill), 304 bytes in all, and a unicode-name block
// after it.
inline constexpr uint8_t kLayerFlagsWritten = 9;  // bits 0 and 3
inline constexpr int32_t kBlendingRangesBytes = 40;
inline constexpr uint8_t kBlendingRangeEntry[4] = {0x00, 0x00, 0xFF, 0xFF};
inline constexpr int32_t kLayerNameFieldBytes = 256;
inline constexpr int32_t kLayerNameTextBytes = 255;
inline constexpr uint8_t kLayerNameLengthByte = 255;
inline constexpr int32_t kLayerExtraFixedBytes =
    4 + 4 + kBlendingRangesBytes + kLayerNameFieldBytes;  // mask length, ranges length
inline constexpr int32_t kBlendFieldsAndExtraLength = kBlendFields + 4;
// A tagged block: signature "8BIM" (or "8B64"), key, 4-byte data length,
// data. The Pascal name before the blocks is padded to this alignment too,
// counting its length byte.
inline constexpr int32_t kTaggedBlockHeadBytes = 12;
inline constexpr char kLongTaggedSignature[4] = {'8', 'B', '6', '4'};
inline constexpr char kKeyUnicodeName[4] = {'l', 'u', 'n', 'i'};
inline constexpr int32_t kTaggedBlockAlignment = 4;
// Folders: a section-divider block ("lsct") in a record's extra data gives
// its kind; the folder's record sits above its layers and a hidden marker
// record (kind 3) below them. The block holds the kind, then optionally the
// resource signature and the folder's blend key.
inline constexpr char kKeySectionDivider[4] = {'l', 's', 'c', 't'};
inline constexpr uint32_t kDividerOpenFolder = 1;
inline constexpr uint32_t kDividerClosedFolder = 2;
inline constexpr uint32_t kDividerBoundary = 3;
inline constexpr int32_t kDividerBlockBytes = 12;  // kind, signature, blend key
inline constexpr char kDividerName[] = "</Layer group>";
inline constexpr char kBlendPassThrough[4] = {'p', 'a', 's', 's'};
// The layer records of 16-bit documents: a global tagged block after the
// global layer mask, holding a layer-info body without its own length.
inline constexpr char kKeyLayers16[4] = {'L', 'r', '1', '6'};
// The same in 32-bit documents, and a key some writers use in any.
inline constexpr char kKeyLayers32[4] = {'L', 'r', '3', '2'};
inline constexpr char kKeyLayers[4] = {'L', 'a', 'y', 'r'};
// Record flags: bit 1 hidden; bit 3 says bit 4 is meaningful; bit 4 the
// pixel data do not count (folders and markers).
inline constexpr uint8_t kLayerFlagHidden = 0x02;
inline constexpr uint8_t kLayerFlagBit4Valid = 0x08;
inline constexpr uint8_t kLayerFlagPixelsIrrelevant = 0x10;

// Big-endian fields in memory.
inline uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline int16_t loadI16(const uint8_t* p) { return static_cast<int16_t>(loadU16(p)); }
inline uint32_t loadU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline int32_t loadI32(const uint8_t* p) { return static_cast<int32_t>(loadU32(p)); }
inline void storeU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void storeU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The 26-byte header and the colour-mode data length, converted.
struct FileHeader {
    char signature[4];
    uint16_t version;
    int16_t channels;
    uint32_t rows;
    uint32_t columns;
    int16_t depth;
    int16_t mode;
    uint32_t colorModeLength;
};

inline FileHeader parseFileHeader(const uint8_t (&bytes)[kHeaderAndLengthSize]) {
    FileHeader h{};
    std::memcpy(h.signature, bytes + header::kSignature, 4);
    h.version = loadU16(bytes + header::kVersion);
    h.channels = loadI16(bytes + header::kChannels);
    h.rows = loadU32(bytes + header::kRows);
    h.columns = loadU32(bytes + header::kColumns);
    h.depth = loadI16(bytes + header::kDepth);
    h.mode = loadI16(bytes + header::kMode);
    h.colorModeLength = loadU32(bytes + kColorModeLengthPos);
    return h;
}

inline void encodeFileHeader(const FileHeader& h, uint8_t (&bytes)[kHeaderAndLengthSize]) {
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes + header::kSignature, h.signature, 4);
    storeU16(bytes + header::kVersion, h.version);
    storeU16(bytes + header::kChannels, static_cast<uint16_t>(h.channels));
    storeU32(bytes + header::kRows, h.rows);
    storeU32(bytes + header::kColumns, h.columns);
    storeU16(bytes + header::kDepth, static_cast<uint16_t>(h.depth));
    storeU16(bytes + header::kMode, static_cast<uint16_t>(h.mode));
    storeU32(bytes + kColorModeLengthPos, h.colorModeLength);
}

inline bool hasSignature(const FileHeader& h) { return std::memcmp(h.signature, kSignature, 4) == 0; }

// Channels that are read: a CMYK file with 6 or more uses 5, any other file
// with 5 or more uses 4. Signed comparisons, so a negative count stays as is.
inline int32_t usedChannelCount(int16_t channels, int16_t mode) {
    if (channels > 5 && mode == kModeCmyk) return 5;
    if (channels > 4) return 4;
    return channels;
}

// Colour channels of the modes whose layers carry colour channels (grey,
// duotone, RGB, CMYK, Lab); 0 for the others.
inline int32_t layerColorChannels(int16_t mode) {
    switch (mode) {
        case kModeGrayscale:
        case kModeDuotone: return 1;
        case kModeRgb:
        case kModeLab: return 3;
        case kModeCmyk: return 4;
        default: return 0;
    }
}

// Bytes of one stored plane row: (depth x columns + 7) / 8, in 64 bits so a
// hostile width cannot wrap.
inline uint64_t planeRowBytes(int32_t depth, uint32_t columns) {
    if (depth <= 0) return 0;
    return (static_cast<uint64_t>(depth) * columns + 7) / 8;
}

// Image size with rows padded to 4 bytes, in unsigned 32-bit arithmetic
// with wrap-around, as hosts expect it.
inline uint32_t paddedImageSize(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
    uint32_t rowBytes = ((bitsPerPixel * width + 31u) / 8u) & ~3u;
    return height * rowBytes;
}

// The fixed part of one resource block (after it: name, data size, data).
struct ResourceBlockHead {
    char signature[4];
    uint16_t id;
};

// The fields whose width depends on the file's version (1: PSD, 2: PSB);
// every other width is the same in both.
struct VersionWidths {
    uint32_t maxSide;       // header rows and columns
    int32_t sectionLength;  // layer-and-mask section, layer info
    int32_t channelLength;  // a layer record's per-channel data length
    int32_t rowCount;       // one entry of a run-length row byte-count table
};

inline constexpr VersionWidths kWidthsV1{30000, 4, 4, 2};
inline constexpr VersionWidths kWidthsV2{300000, 8, 8, 4};

inline const VersionWidths& widthsFor(uint16_t version) { return version == kVersionLarge ? kWidthsV2 : kWidthsV1; }

// One entry of a layer record's channel information: id (2), data length.
inline constexpr int64_t channelInfoEntryBytes(const VersionWidths& w) { return 2 + w.channelLength; }

// One layer record's fixed fields as the readers keep them.
struct LayerRect {
    int32_t top, left, bottom, right;
};

}  // namespace pxpsd
