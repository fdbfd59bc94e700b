#include "load/image_data.h"

#include <px/kernel.h>
#include <px/results.h>

#include "psd/positioning.h"

namespace pxpsd {

int32_t checkVersionLimits(const FileHeader& h) {
    if (h.version != kVersionLarge) return RC_SUCCESS;
    const uint32_t limit = widthsFor(h.version).maxSide;
    return h.rows > limit || h.columns > limit ? RC_BAD_FORMAT : RC_SUCCESS;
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

int32_t locateImageData(FileReader& header, ImageData& out) {
    uint8_t head[kHeaderAndLengthSize];
    if (int32_t rc = header.read(head, sizeof head); rc != RC_SUCCESS) return rc;
    out.header = parseFileHeader(head);
    if (int32_t rc = checkVersionLimits(out.header); rc != RC_SUCCESS) return rc;
    // A version-2 layer section may end, and its image data start, past 2 GiB.
    FileReader in(header.file(), out.header.version);

    int32_t rc = skipBytes(in, out.header.colorModeLength);
    uint32_t length = 0;
    if (rc == RC_SUCCESS) rc = in.readU32(length);
    if (rc == RC_SUCCESS) rc = skipBytes(in, length);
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

}  // namespace pxpsd
