#include "layers/table.h"

#include <px/results.h>

#include <cstdint>
#include <cstring>

#include "psd/layout.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

constexpr int64_t kCountBytes = 2;
constexpr int64_t kGlobalMaskLengthBytes = 4;
constexpr int64_t kBlockSignatureAndKey = 8;
constexpr int64_t kExtraLengthBytes = 4;
constexpr int64_t kUnbounded = INT64_MAX;


// Reads a section's 4-byte length and steps over the section.
int32_t skipSection(FileReader& in) {
    uint32_t length = 0;
    if (int32_t rc = in.readU32(length); rc != RC_SUCCESS) return rc;
    return skipBytes(in, length);
}

int32_t readRect(FileReader& in, int32_t& top, int32_t& left, int32_t& bottom, int32_t& right) {
    if (int32_t rc = in.readI32(top); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readI32(left); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readI32(bottom); rc != RC_SUCCESS) return rc;
    return in.readI32(right);
}

// The real mask rectangle of mask data of `maskLength` bytes; the file
// stands after the first rectangle. Files keep the real flags, background
// and rectangle right after the default colour and flags, and any mask
// parameters after them, so the rectangle's place does not depend on the
// flags. Shorter mask data mean "no real mask".
int32_t readRealMask(FileReader& in, uint32_t maskLength, LayerRecord& rec) {
    constexpr int64_t kBeforeRealRect = 4;  // default colour, flags, real flags, real background
    if (maskLength < kMaskRectBytes + kBeforeRealRect + kMaskRectBytes) return RC_SUCCESS;
    if (int32_t rc = skipBytes(in, kBeforeRealRect); rc != RC_SUCCESS) return rc;
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    if (int32_t rc = readRect(in, top, left, bottom, right); rc != RC_SUCCESS) return rc;
    rec.hasRealMask = 1;
    rec.realMaskTop = top;
    rec.realMaskLeft = left;
    rec.realMaskBottom = bottom;
    rec.realMaskRight = right;
    return RC_SUCCESS;
}

int32_t readMask(FileReader& in, LayerRecord& rec) {
    uint32_t maskLength = 0;
    if (int32_t rc = in.readU32(maskLength); rc != RC_SUCCESS) return rc;
    rec.hasMask = maskLength != 0 ? 1 : 0;
    rec.maskTop = rec.maskLeft = rec.maskBottom = rec.maskRight = 0;
    rec.hasRealMask = 0;
    rec.realMaskTop = rec.realMaskLeft = rec.realMaskBottom = rec.realMaskRight = 0;
    if (!rec.hasMask) return RC_SUCCESS;
    if (int32_t rc = readRect(in, rec.maskTop, rec.maskLeft, rec.maskBottom, rec.maskRight);
        rc != RC_SUCCESS)
        return rc;
    return readRealMask(in, maskLength, rec);
}

// One record; leaves the file at the start of the next one. Every record
// moves the position forward by at least its fixed fields, so a walk over
// any count of records ends. A record whose fields or extra data would
// pass `limit` is RC_BAD_FORMAT.
int32_t readLayerRecord(FileReader& in, uint16_t version, int64_t limit, LayerRecord& rec) {
    int64_t start = 0;
    if (int32_t rc = tellPosition(in, start); rc != RC_SUCCESS) return rc;
    rec.recordStart = start;
    rec.version = version;
    if (limit - start < kLayerRectAndCount) return RC_BAD_FORMAT;
    if (int32_t rc = in.readI32(rec.top); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readI32(rec.left); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readI32(rec.bottom); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readI32(rec.right); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readU16(rec.channelCount); rc != RC_SUCCESS) return rc;
    int64_t fixedTail = channelInfoEntryBytes(widthsFor(version)) * rec.channelCount + kBlendFields;
    if (limit - start - kLayerRectAndCount < fixedTail + kExtraLengthBytes) return RC_BAD_FORMAT;
    if (int32_t rc = skipBytes(in, fixedTail); rc != RC_SUCCESS) return rc;

    uint32_t extraLength = 0;
    if (int32_t rc = in.readU32(extraLength); rc != RC_SUCCESS) return rc;
    int64_t extraStart = 0;
    if (int32_t rc = tellPosition(in, extraStart); rc != RC_SUCCESS) return rc;
    if (extraLength > limit - extraStart) return RC_BAD_FORMAT;
    if (int32_t rc = readMask(in, rec); rc != RC_SUCCESS) return rc;
    return seekTo(in, extraStart + extraLength);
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

int32_t readFileVersion(FileReader& in, uint16_t& version) {
    if (int32_t rc = seekTo(in, header::kVersion); rc != RC_SUCCESS) return rc;
    return in.readU16(version);
}

int32_t fileLength(FileReader& in, int64_t& length) {
    length = in.size();
    return length < 0 ? RC_READ_FAILED : RC_SUCCESS;
}

bool isLayerBlock(const char key[4]) {
    return std::memcmp(key, kKeyLayers16, 4) == 0 || std::memcmp(key, kKeyLayers32, 4) == 0 ||
           std::memcmp(key, kKeyLayers, 4) == 0;
}

bool isBlockSignature(const char signature[4]) {
    return std::memcmp(signature, kResourceSignature, 4) == 0 ||
           std::memcmp(signature, kLongTaggedSignature, 4) == 0;
}

// The global tagged blocks from `pos` (the global layer mask info's length)
// to `limit`. A walk that meets anything but a well-formed block stops
// without a result, so a file that holds other bytes there reads as it
// always did; only a layer block that claims more than its section is a
// fault.
int32_t findLayerBlock(FileReader& in, uint16_t version, int64_t pos, int64_t limit, LayerInfoSpan& span,
                       bool& found) {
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
bool lengthsFit(uint16_t version, uint64_t sectionLength, uint64_t infoLength, int64_t infoPos,
                int64_t fileEnd, int32_t width) {
    if (version != kVersionLarge) return true;
    if (fileEnd < infoPos || sectionLength > static_cast<uint64_t>(fileEnd - infoPos)) return false;
    return sectionLength >= static_cast<uint64_t>(width) && infoLength <= sectionLength - width;
}

int32_t locateLayerInfo(FileReader& header, LayerInfoSpan& span) {
    span = LayerInfoSpan{};
    uint16_t version = 0;
    if (int32_t rc = readFileVersion(header, version); rc != RC_SUCCESS) return rc;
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

int32_t findLayerSection(int32_t file, int64_t& sectionPos) {
    FileReader in(file);
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    if (int32_t rc = seekTo(in, kColorModeLengthPos); rc != RC_SUCCESS) return rc;
    if (int32_t rc = skipSection(in); rc != RC_SUCCESS) return rc;  // colour-mode data
    if (int32_t rc = skipSection(in); rc != RC_SUCCESS) return rc;  // image resources
    int64_t here = 0;
    if (int32_t rc = tellPosition(in, here); rc != RC_SUCCESS) return rc;
    if (int32_t rc = seekTo(in, back); rc != RC_SUCCESS) return rc;
    sectionPos = here;
    return RC_SUCCESS;
}

int32_t findLayerInfo(int32_t file, LayerInfoSpan& span) {
    FileReader in(file, kVersionLarge);  // it goes back to wherever the caller stood
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    if (int32_t rc = locateLayerInfo(in, span); rc != RC_SUCCESS) return rc;
    return seekTo(in, back);
}

int32_t readLayerCount(int32_t file, int16_t& storedCount) {
    FileReader in(file, kVersionLarge);  // it goes back to wherever the caller stood
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    LayerInfoSpan span;
    if (int32_t rc = locateLayerInfo(in, span); rc != RC_SUCCESS) return rc;
    int16_t count = 0;
    if (span.present && !(span.bounded && span.end - span.countPos < kCountBytes)) {
        FileReader body(file, span.version);
        if (int32_t rc = seekTo(body, span.countPos); rc != RC_SUCCESS) return rc;
        if (int32_t rc = body.readI16(count); rc != RC_SUCCESS) return rc;
    }
    if (int32_t rc = seekTo(in, back); rc != RC_SUCCESS) return rc;
    storedCount = count;
    return RC_SUCCESS;
}

int32_t readLayerRecords(int32_t file, LayerTable& table) {
    FileReader in(file, kVersionLarge);  // it goes back to wherever the caller stood
    int64_t back = 0;
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    LayerInfoSpan span;
    if (int32_t rc = locateLayerInfo(in, span); rc != RC_SUCCESS) return rc;
    FileReader body(file, span.version);
    if (int32_t rc = seekTo(body, span.countPos + kCountBytes); rc != RC_SUCCESS) return rc;
    // Version-1 layer info is read as it always was, whatever its length says.
    const int64_t limit = span.bounded ? span.end : kUnbounded;
    for (uint32_t i = 0; i < table.layerCount; ++i) {
        if (int32_t rc = readLayerRecord(body, span.version, limit, table.records[i]); rc != RC_SUCCESS) return rc;
    }
    return seekTo(in, back);
}

int32_t readLayerTable(LayerTable& table, int32_t file) {
    if (table.records != nullptr) return readLayerRecords(file, table);
    int16_t stored = 0;
    if (int32_t rc = readLayerCount(file, stored); rc != RC_SUCCESS) return rc;
    int32_t count = stored < 0 ? -int32_t{stored} : stored;
    table.layerCount = static_cast<uint16_t>(count);
    return RC_SUCCESS;
}

}  // namespace pxpsd
