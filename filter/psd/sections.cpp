#include "psd/sections.h"

#include <px/results.h>

#include <cstdint>

#include "base/failure.h"
#include "psd/keys.h"
#include "psd/layout.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

constexpr int64_t kCountBytes = 2;
constexpr int64_t kGlobalMaskLengthBytes = 4;
constexpr int64_t kBlockSignatureAndKey = 8;

// Reads a section's 4-byte length and steps over the section.
int32_t skipSection(FileReader& in) {
    uint32_t length = 0;
    if (int32_t rc = in.readU32(length); rc != RC_SUCCESS) return rc;
    return skipBytes(in, length);
}

// A length field of 4 or 8 bytes, big-endian.
int32_t readLength(FileReader& in, int32_t bytes, uint64_t& length) {
    uint32_t high = 0, low = 0;
    if (bytes == 8) {
        if (int32_t rc = in.readU32(high); rc != RC_SUCCESS) return rc;
    }
    if (int32_t rc = in.readU32(low); rc != RC_SUCCESS) return rc;
    length = (uint64_t{high} << 32) | low;
    return RC_SUCCESS;
}

int32_t readVersionField(FileReader& in, uint16_t& version) {
    if (int32_t rc = seekTo(in, header::kVersion); rc != RC_SUCCESS) return rc;
    return in.readU16(version);
}

int32_t fileLength(FileReader& in, int64_t& length) {
    length = in.size();
    return length < 0 ? RC_READ_FAILED : RC_SUCCESS;
}

bool isLayerBlock(const char key[4]) {
    return key::kLayers16.is(key) || key::kLayers32.is(key) || key::kLayers.is(key);
}

bool isBlockSignature(const char signature[4]) {
    return key::kSignature.is(signature) || key::kLongSignature.is(signature);
}

// The global tagged blocks from `pos` (the global layer mask info's length)
// to `limit`. A walk that meets anything but a well-formed block stops
// without a result, so a file that holds other bytes there reads as it
// always did; only a layer block that claims more than its section is a
// fault.
int32_t findLayerBlock(FileReader& in, uint16_t version, int64_t pos, int64_t limit, LayerInfoSpan& span, bool& found) {
    found = false;
    if (limit - pos < kGlobalMaskLengthBytes) return RC_SUCCESS;
    if (int32_t rc = seekTo(in, pos); rc != RC_SUCCESS) return rc;
    uint32_t maskLength = 0;
    if (int32_t rc = in.readU32(maskLength); rc != RC_SUCCESS) return rc;
    pos += kGlobalMaskLengthBytes + maskLength;
    while (limit - pos >= kTaggedBlockHeadBytes) {
        char head[kBlockSignatureAndKey];
        if (int32_t rc = seekTo(in, pos); rc != RC_SUCCESS) return rc;
        if (int32_t rc = in.read(head, sizeof head); rc != RC_SUCCESS) return rc;
        if (!isBlockSignature(head)) return RC_SUCCESS;
        const int32_t lengthBytes = hasLongLength(version, head, head + 4) ? 8 : 4;
        if (limit - pos < kBlockSignatureAndKey + lengthBytes) return RC_SUCCESS;
        uint64_t length = 0;
        if (int32_t rc = readLength(in, lengthBytes, length); rc != RC_SUCCESS) return rc;
        const int64_t data = pos + kBlockSignatureAndKey + lengthBytes;
        const bool fits = length <= static_cast<uint64_t>(limit - data);
        if (isLayerBlock(head + 4)) {
            if (!fits) return RC_BAD_FORMAT;
            span.countPos = data;
            span.end = data + static_cast<int64_t>(length);
            span.bounded = true;
            found = true;
            return RC_SUCCESS;
        }
        if (!fits) return RC_SUCCESS;
        // Global blocks are padded to 4 bytes after the length they store.
        pos = data + static_cast<int64_t>((length + kTaggedBlockAlignment - 1) / kTaggedBlockAlignment *
                                          kTaggedBlockAlignment);
    }
    return RC_SUCCESS;
}

// The section and layer-info lengths of a version-2 file must lie inside
// the file and the section; a version-1 file is read as it always was.
bool lengthsFit(uint16_t version, uint64_t sectionLength, uint64_t infoLength, int64_t infoPos, int64_t fileEnd,
                int32_t width) {
    if (version != kVersionLarge) return true;
    if (fileEnd < infoPos || sectionLength > static_cast<uint64_t>(fileEnd - infoPos)) return false;
    return sectionLength >= static_cast<uint64_t>(width) && infoLength <= sectionLength - width;
}

// Runs `walk` and puts the file back wherever the caller stood; the reader
// reaches any position, so a caller past 2 GiB is found again.
template <typename Walk>
int32_t keepingPosition(int32_t file, Walk walk) {
    FileReader in(file, kVersionLarge);
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    if (int32_t rc = walk(in); rc != RC_SUCCESS) return rc;
    return seekTo(in, back);
}

int32_t locateLayerInfo(FileReader& header, LayerInfoSpan& span) {
    span = LayerInfoSpan{};
    uint16_t version = 0;
    if (int32_t rc = readVersionField(header, version); rc != RC_SUCCESS) return rc;
    FileReader in(header.file(), version);
    const VersionWidths& w = widthsFor(version);
    int64_t section = 0;
    if (int32_t rc = findLayerSection(in.file(), section); rc != RC_SUCCESS) return rc;
    if (int32_t rc = seekTo(in, section); rc != RC_SUCCESS) return rc;
    uint64_t sectionLength = 0;
    if (int32_t rc = readLength(in, w.sectionLength, sectionLength); rc != RC_SUCCESS) return rc;
    if (sectionLength == 0) return RC_SUCCESS;
    const int64_t infoPos = section + w.sectionLength;
    uint64_t infoLength = 0;
    if (int32_t rc = readLength(in, w.sectionLength, infoLength); rc != RC_SUCCESS) return rc;
    int64_t fileEnd = 0;
    if (int32_t rc = fileLength(in, fileEnd); rc != RC_SUCCESS) return rc;
    if (!lengthsFit(version, sectionLength, infoLength, infoPos, fileEnd, w.sectionLength)) return RC_BAD_FORMAT;

    span.present = true;
    span.version = version;
    span.countPos = infoPos + w.sectionLength;
    span.end = span.countPos + static_cast<int64_t>(infoLength);
    span.bounded = version == kVersionLarge;
    if (infoLength != 0) {
        if (int32_t rc = seekTo(in, span.countPos); rc != RC_SUCCESS) return rc;
        int16_t count = 0;
        if (int32_t rc = in.readI16(count); rc != RC_SUCCESS) return rc;
        if (count != 0) return RC_SUCCESS;
    }
    // The blocks end with the section, or with the file when it is shorter.
    const bool pastFile = fileEnd < infoPos || sectionLength > static_cast<uint64_t>(fileEnd - infoPos);
    const int64_t limit = pastFile ? fileEnd : infoPos + static_cast<int64_t>(sectionLength);
    bool found = false;
    if (int32_t rc = findLayerBlock(in, version, span.end, limit, span, found); rc != RC_SUCCESS) return rc;
    if (!found && infoLength == 0 && version == kVersionLarge) span.present = false;
    return RC_SUCCESS;
}

}  // namespace

// The text names the bound a version-2 header is held to.
static_assert(kWidthsV2.maxSide == 300000);

int32_t checkVersionLimits(const FileHeader& h) {
    if (h.version != kVersionLarge) return RC_SUCCESS;
    const uint32_t limit = widthsFor(h.version).maxSide;
    if (h.rows <= limit && h.columns <= limit) return RC_SUCCESS;
    return refuse(RC_BAD_FORMAT, "a side beyond the 300,000 pixels of version 2");
}

int32_t readFileHeader(FileReader& in, FileHeader& h) {
    uint8_t head[kHeaderAndLengthSize];
    if (int32_t rc = in.read(head, sizeof head); rc != RC_SUCCESS) return rc;
    h = parseFileHeader(head);
    if (!hasSignature(h) || (h.version != kVersion && h.version != kVersionLarge)) return RC_BAD_FORMAT;
    return checkVersionLimits(h);
}

int32_t skipLayerSection(FileReader& in, uint16_t version) {
    if (widthsFor(version).sectionLength == 4) {
        uint32_t length = 0;
        if (int32_t rc = in.readU32(length); rc != RC_SUCCESS) return rc;
        return skipBytes(in, length);
    }
    uint32_t high = 0;
    uint32_t low = 0;
    if (int32_t rc = in.readU32(high); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readU32(low); rc != RC_SUCCESS) return rc;
    // A version-2 length must lie inside the file, as the layer readers
    // require of every version-2 length.
    int64_t here = 0;
    if (int32_t rc = tellPosition(in, here); rc != RC_SUCCESS) return rc;
    const int64_t size = in.size();
    if (size < here) return RC_READ_FAILED;
    const uint64_t length = (uint64_t{high} << 32) | low;
    if (length > static_cast<uint64_t>(size - here)) return RC_BAD_FORMAT;
    return skipBytes(in, static_cast<int64_t>(length));
}

int32_t skipColorModeData(FileReader& in, const FileHeader& h) { return skipBytes(in, h.colorModeLength); }

int32_t skipResources(FileReader& in) { return skipSection(in); }

int32_t locateImageData(FileReader& header, ImageData& out) {
    uint8_t head[kHeaderAndLengthSize];
    if (int32_t rc = header.read(head, sizeof head); rc != RC_SUCCESS) return rc;
    out.header = parseFileHeader(head);
    if (int32_t rc = checkVersionLimits(out.header); rc != RC_SUCCESS) return rc;
    // A version-2 layer section may end, and its image data start, past 2 GiB.
    FileReader in(header.file(), out.header.version);
    int32_t rc = skipColorModeData(in, out.header);
    if (rc == RC_SUCCESS) rc = skipResources(in);
    if (rc == RC_SUCCESS) rc = skipLayerSection(in, out.header.version);
    if (rc == RC_SUCCESS) rc = in.readU16(out.compression);
    if (rc == RC_SUCCESS) rc = tellPosition(in, out.dataStart);
    if (rc != RC_SUCCESS) return rc;
    // Only a ZIP stream needs to know where its bytes end; the other codings
    // carry their own sizes, and their loads make no extra kernel call.
    if (out.compression != kCompressionZip && out.compression != kCompressionZipPrediction) return RC_SUCCESS;
    const int64_t end = in.size();
    if (end < out.dataStart) return RC_READ_FAILED;
    out.dataEnd = end;
    return RC_SUCCESS;
}

int32_t findLayerSection(int32_t file, int64_t& sectionPos) {
    // The header lies within the first 30 bytes, which a version-1 reader reaches.
    FileReader header(file, kVersion);
    int64_t back = 0;
    if (int32_t rc = tellPosition(header, back); rc != RC_SUCCESS) return rc;
    if (int32_t rc = seekTo(header, 0); rc != RC_SUCCESS) return rc;
    uint8_t head[kHeaderAndLengthSize];
    if (int32_t rc = header.read(head, sizeof head); rc != RC_SUCCESS) return rc;
    const FileHeader h = parseFileHeader(head);
    FileReader in(file, h.version);
    if (int32_t rc = skipColorModeData(in, h); rc != RC_SUCCESS) return rc;
    if (int32_t rc = skipResources(in); rc != RC_SUCCESS) return rc;
    int64_t here = 0;
    if (int32_t rc = tellPosition(in, here); rc != RC_SUCCESS) return rc;
    if (int32_t rc = seekTo(in, back); rc != RC_SUCCESS) return rc;
    sectionPos = here;
    return RC_SUCCESS;
}

int32_t findLayerInfo(int32_t file, LayerInfoSpan& span) {
    return keepingPosition(file, [&](FileReader& in) { return locateLayerInfo(in, span); });
}

int32_t readLayerCountAt(int32_t file, const LayerInfoSpan& span, int16_t& storedCount) {
    storedCount = 0;
    if (!span.present || (span.bounded && span.end - span.countPos < kCountBytes)) return RC_SUCCESS;
    FileReader body(file, span.version);
    if (int32_t rc = seekTo(body, span.countPos); rc != RC_SUCCESS) return rc;
    return body.readI16(storedCount);
}

int32_t readLayerCount(int32_t file, int16_t& storedCount) {
    int16_t count = 0;
    const int32_t rc = keepingPosition(file, [&](FileReader& in) {
        LayerInfoSpan span;
        if (int32_t found = locateLayerInfo(in, span); found != RC_SUCCESS) return found;
        return readLayerCountAt(file, span, count);
    });
    if (rc == RC_SUCCESS) storedCount = count;
    return rc;
}

int32_t readFileVersion(int32_t file, uint16_t& version) {
    return keepingPosition(file, [&](FileReader& in) { return readVersionField(in, version); });
}

}  // namespace pxpsd
