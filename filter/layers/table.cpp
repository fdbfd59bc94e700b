#include "layers/table.h"

#include <px/results.h>

#include "psd/layout.h"
#include "psd/positioning.h"
#include "psd/stream.h"

namespace pxpsd {

namespace {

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
// any count of records ends.
int32_t readLayerRecord(FileReader& in, LayerRecord& rec) {
    int64_t start = 0;
    if (int32_t rc = tellPosition(in, start); rc != RC_SUCCESS) return rc;
    rec.recordStart = static_cast<uint32_t>(start);
    if (int32_t rc = in.readI32(rec.top); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readI32(rec.left); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readI32(rec.bottom); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readI32(rec.right); rc != RC_SUCCESS) return rc;
    if (int32_t rc = in.readU16(rec.channelCount); rc != RC_SUCCESS) return rc;
    int64_t fixedTail = int64_t{kChannelInfoEntry} * rec.channelCount + kBlendFields;
    if (int32_t rc = skipBytes(in, fixedTail); rc != RC_SUCCESS) return rc;

    uint32_t extraLength = 0;
    if (int32_t rc = in.readU32(extraLength); rc != RC_SUCCESS) return rc;
    int64_t extraStart = 0;
    if (int32_t rc = tellPosition(in, extraStart); rc != RC_SUCCESS) return rc;
    if (int32_t rc = readMask(in, rec); rc != RC_SUCCESS) return rc;
    return seekTo(in, extraStart + extraLength);
}

// Remembers where the caller stood in `back` and moves to `offset` bytes
// into the layer-and-mask section.
int32_t enterLayerSection(FileReader& in, int64_t offset, int64_t& back) {
    if (int32_t rc = tellPosition(in, back); rc != RC_SUCCESS) return rc;
    int64_t section = 0;
    if (int32_t rc = findLayerSection(in.file(), section); rc != RC_SUCCESS) return rc;
    return seekTo(in, section + offset);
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

int32_t readLayerCount(int32_t file, int16_t& storedCount) {
    FileReader in(file);
    int64_t back = 0;
    if (int32_t rc = enterLayerSection(in, 0, back); rc != RC_SUCCESS) return rc;
    uint32_t sectionLength = 0;
    if (int32_t rc = in.readU32(sectionLength); rc != RC_SUCCESS) return rc;
    int16_t count = 0;
    if (sectionLength != 0) {
        if (int32_t rc = skipBytes(in, kLayerInfoLengthBytes); rc != RC_SUCCESS) return rc;
        if (int32_t rc = in.readI16(count); rc != RC_SUCCESS) return rc;
    }
    if (int32_t rc = seekTo(in, back); rc != RC_SUCCESS) return rc;
    storedCount = count;
    return RC_SUCCESS;
}

int32_t readLayerRecords(int32_t file, LayerTable& table) {
    FileReader in(file);
    int64_t back = 0;
    if (int32_t rc = enterLayerSection(in, kLayerRecordsOffset, back); rc != RC_SUCCESS) return rc;
    for (uint32_t i = 0; i < table.layerCount; ++i) {
        if (int32_t rc = readLayerRecord(in, table.records[i]); rc != RC_SUCCESS) return rc;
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
