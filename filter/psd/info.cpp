#include "psd/info.h"

#include <px/results.h>

#include <cstring>

#include "base/failure.h"
#include "base/guards.h"
#include "psd/layout.h"
#include "psd/positioning.h"
#include "psd/sections.h"
#include "psd/stream.h"
#include "psd/tree.h"

namespace pxpsd {

namespace {

constexpr int32_t kPageCount = 1;
constexpr int32_t kInfoFlags = 1;
constexpr int32_t kPixelOrderWords = 2;  // how the kernel names 16-bit samples
constexpr int32_t kWordBitsPerPixel = 16;
constexpr int32_t kLabBitsPerChannel = 8;  // Lab always loads 8 bits a channel
constexpr int32_t kCmykChannels = 4;
constexpr int32_t kCmykBitsPerPixel = 24;  // converted to RGB on load
constexpr char16_t kRunLengthName[] = u"Run Length";
// The name is copied whole, terminator included, so it has to fit the field.
static_assert(sizeof kRunLengthName <= sizeof FileInfo{}.compressionName);

// Why the converter cannot take a CMYK file, or nullptr when it can.
const char* cmykRefusal(const FileHeader& h, int32_t channels) {
    if (h.depth == 32) return "32-bit CMYK, which the classic load does not convert (it takes 8 and 16 bits)";
    if (h.depth != 8 && h.depth != 16)
        return "CMYK of a depth other than 8 or 16, which the classic load does not convert";
    if (channels < kCmykChannels) return "CMYK with fewer than four channels, which the classic load does not convert";
    if (channels > kCmykChannels)
        return "CMYK with an extra channel, which the classic load does not convert (it takes four channels)";
    return nullptr;
}

// Bits per pixel in which the file loads, or RC_UNSUPPORTED_IMAGE for a
// CMYK file the converter cannot take.
int32_t loadedBitsPerPixel(const FileHeader& h, int32_t channels, int32_t& bitsPerPixel) {
    if (h.mode == kModeCmyk) {
        if (const char* why = cmykRefusal(h, channels)) return refuse(RC_UNSUPPORTED_IMAGE, why);
        bitsPerPixel = kCmykBitsPerPixel;
    } else if (h.mode == kModeLab) {
        bitsPerPixel = kLabBitsPerChannel * channels;
    } else {
        bitsPerPixel = int32_t{h.depth} * channels;
    }
    return RC_SUCCESS;
}

// 16.16 fixed point to the nearest integer; 64 bits so that the largest
// stored values cannot wrap.
int32_t roundFixed(uint32_t fixed) {
    // 72.5 is stored as 0x00488000; adding the half gives 0x00490000, so 73. The largest stored
    // value gives 65536, where 32-bit arithmetic would wrap to 0.
    return static_cast<int32_t>((uint64_t{fixed} + kFixedHalf) >> kFixedFractionBits);
}

// Consumes eight bytes, half of the resolution data. With an unknown unit the resolution keeps the
// value it had, and the read still succeeds.
int32_t readResolutionAxis(FileReader& in, int32_t& resolution) {
    uint32_t fixed = 0;
    uint16_t unit = 0;
    uint16_t sizeUnit = 0;
    if (int32_t rc = in.readU32(fixed); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readU16(unit); rc != RC_SUCCESS) return rc;
    // Files store pixels per inch whichever unit they name for display.
    if (unit == kUnitInch || unit == kUnitCentimetre) resolution = roundFixed(fixed);
    // Read just to move past it, so that the second axis starts at the right byte.
    return in.readU16(sizeUnit);
}

bool isResolutionBlock(const uint8_t (&head)[kResourceHeadBytes], int64_t paddedSize) {
    return std::memcmp(head, kResourceSignature, sizeof kResourceSignature) == 0 &&
           loadU16(head + sizeof kResourceSignature) == kResolutionResourceId && paddedSize >= kResolutionDataSize;
}

// One resource block; `found` ends the walk once the resolution is read.
// `remaining` is 64-bit so that no stored size can wrap it back to positive.
int32_t scanResourceBlock(FileReader& in, uint16_t version, FileInfo& info, int64_t& remaining, bool& found) {
    if (remaining < kResourceBlockMinimum) return RC_READ_FAILED;
    uint8_t head[kResourceHeadBytes];
    if (int32_t rc = in.read(head, sizeof head); rc != RC_SUCCESS) return rc;
    remaining -= kResourceHeadBytes;

    uint8_t nameLength = 0;
    if (int32_t rc = in.readU8(nameLength); rc != RC_SUCCESS) return rc;
    // Length byte and name take an even number of bytes.
    int64_t nameRest = nameLength % 2 == 0 ? nameLength + 1 : nameLength;
    remaining -= nameRest + 1 + kResourceSizeBytes;
    if (remaining < 0) return RC_READ_FAILED;
    if (int32_t rc = skipBytes(in, nameRest); rc != RC_SUCCESS) return rc;

    uint32_t dataSize = 0;
    if (int32_t rc = in.readU32(dataSize); rc != RC_SUCCESS) return rc;
    int64_t paddedSize = int64_t{dataSize} + (dataSize & 1u);
    remaining -= paddedSize;
    if (remaining < 0) return RC_READ_FAILED;

    if (!isResolutionBlock(head, paddedSize)) return skipBytes(in, paddedSize);
    if (int32_t rc = readResolution(in.file(), version, info, paddedSize); rc != RC_SUCCESS) return rc;
    found = true;
    return skipBytes(in, remaining);
}

// From the end of the header to the image data's compression code, taking
// the resolution from the resources on the way.
int32_t walkToImageData(FileReader& in, FileInfo& info, const FileHeader& h) {
    if (int32_t rc = skipColorModeData(in, h); rc != RC_SUCCESS) return rc;
    int32_t resourcesLength = 0;
    if (int32_t rc = in.readI32(resourcesLength); rc != RC_SUCCESS) return rc;
    if (resourcesLength != 0) {
        if (int32_t rc = scanResources(in.file(), h.version, info, resourcesLength); rc != RC_SUCCESS) return rc;
    }
    return skipLayerSection(in, h.version);
}

}  // namespace

int32_t readResolution(int32_t file, uint16_t version, FileInfo& info, int64_t paddedSize) {
    FileReader in(file, version);
    if (int32_t rc = readResolutionAxis(in, info.xResolution); rc != RC_SUCCESS) return rc;
    if (int32_t rc = readResolutionAxis(in, info.yResolution); rc != RC_SUCCESS) return rc;
    if (paddedSize <= kResolutionDataSize) return RC_SUCCESS;
    return skipBytes(in, paddedSize - kResolutionDataSize);
}

int32_t scanResources(int32_t file, uint16_t version, FileInfo& info, int32_t sectionLength) {
    FileReader in(file, version);
    int64_t remaining = sectionLength;
    if (remaining < 0) return RC_READ_FAILED;
    bool found = false;
    while (remaining > 0 && !found) {
        if (int32_t rc = scanResourceBlock(in, version, info, remaining, found); rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

int32_t readLayerInfo(InfoRequest* request) {
    FileInfo& info = *request->fileInfo;
    int16_t stored = 0;
    if (int32_t rc = readLayerCount(request->file, stored); rc != RC_SUCCESS) return rc;
    const int32_t count = stored < 0 ? -int32_t{stored} : stored;
    info.layerCount = count;

    const LoadRequest* options = request->loadOptions;
    if (options == nullptr || options->layerInfo == nullptr) return RC_SUCCESS;
    int32_t index = options->layerIndex;
    if (index < 0 || index >= count) return RC_SUCCESS;

    uint16_t version = 0;
    if (int32_t rc = readFileVersion(request->file, version); rc != RC_SUCCESS) return rc;
    LayerTree tree;
    if (int32_t rc = readLayerTree(request->file, version, tree, TreeDetail::kRecords); rc != RC_SUCCESS) return rc;
    const TreeNode& layer = tree.nodes[static_cast<size_t>(index)];
    // Unsigned differences: an inverted or huge rectangle wraps as the host
    // expects of these 32-bit fields, without signed overflow.
    uint32_t width = static_cast<uint32_t>(layer.right) - static_cast<uint32_t>(layer.left);
    uint32_t height = static_cast<uint32_t>(layer.bottom) - static_cast<uint32_t>(layer.top);
    info.width = static_cast<int32_t>(width);
    info.height = static_cast<int32_t>(height);
    info.sizeInBytes = paddedImageSize(width, height, static_cast<uint32_t>(info.bitsPerPixel));
    options->layerInfo->top = layer.top;
    options->layerInfo->left = layer.left;
    return RC_SUCCESS;
}

int32_t readFileInfo(InfoRequest* request) {
    FileInfo& info = *request->fileInfo;
    // The header lies within the first 30 bytes, which a version-1 reader reaches.
    FileReader header(request->file, kVersion);
    if (int32_t rc = seekTo(header, 0); rc != RC_SUCCESS) return rc;
    FileHeader h;
    if (int32_t rc = readFileHeader(header, h); rc != RC_SUCCESS) return rc;
    if (h.mode == kModeMultichannel)
        return refuse(RC_UNSUPPORTED_IMAGE, "a multichannel document, which the classic load does not deliver");
    int32_t channels = usedChannelCount(h.channels, h.mode);

    info.format = kFormatCode;
    info.width = static_cast<int32_t>(h.columns);
    info.height = static_cast<int32_t>(h.rows);
    int32_t bitsPerPixel = 0;
    if (int32_t rc = loadedBitsPerPixel(h, channels, bitsPerPixel); rc != RC_SUCCESS) return rc;
    info.bitsPerPixel = bitsPerPixel;
    info.sizeInBytes = paddedImageSize(h.columns, h.rows, static_cast<uint32_t>(bitsPerPixel));
    info.pageCount = kPageCount;
    info.pixelOrder = bitsPerPixel == kWordBitsPerPixel ? kPixelOrderWords : 0;

    FileReader in(request->file, h.version);
    if (int32_t rc = walkToImageData(in, info, h); rc != RC_SUCCESS) return rc;
    uint16_t compression = 0;
    if (int32_t rc = in.readU16(compression); rc != RC_SUCCESS) return rc;
    if (compression != kCompressionRaw) std::memcpy(info.compressionName, kRunLengthName, sizeof kRunLengthName);
    info.infoFlags = kInfoFlags;
    return readLayerInfo(request);
}

}  // namespace pxpsd
