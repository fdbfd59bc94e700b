// Where a document's stored merged image is: the header, then the three
// length-prefixed sections walked with the widths of the file's version, up
// to the compression code.
#pragma once

#include <cstdint>

#include "psd/layout.h"
#include "psd/stream.h"

namespace pxpsd {

struct ImageData {
    FileHeader header{};
    uint16_t compression = 0;
    int64_t dataStart = 0;   // right after the compression code
    int64_t dataEnd = 0;     // ZIP only: the end of the file, where the stream must end
};

// RC_BAD_FORMAT for a version-2 header wider or taller than that version
// allows; version-1 headers are taken as they are.
int32_t checkVersionLimits(const FileHeader& h);

// Reads the layer-and-mask section's length (4 bytes, 8 in version 2) at
// the reader's position and skips the section. A version-1 length the
// kernel cannot reach fails as a skip or a later read does, RC_READ_FAILED;
// a version-2 length past the end of the file is RC_BAD_FORMAT.
int32_t skipLayerSection(FileReader& in, uint16_t version);

// From the file's start, where the reader must stand: the header (checked by checkVersionLimits), the sections
// and the compression code; the reader is left at dataStart. A short read or a skip the kernel cannot make is
// RC_READ_FAILED.
int32_t locateImageData(FileReader& in, ImageData& out);

}  // namespace pxpsd
