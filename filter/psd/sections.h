// The walk of a file's sections, written once: the header, the colour-mode
// data, the image resources, the layer-and-mask section with its layer info
// (or the 'Lr16', 'Lr32' or 'Layr' global block that holds the records of
// 16- and 32-bit documents; both have the same body: signed count, records,
// channel data) and the image data. Lengths are taken with the widths of
// the file's version, positions with 64-bit checked arithmetic; a walk
// that cannot step where a length points fails as the read there would,
// RC_READ_FAILED.
#pragma once

#include <cstdint>

#include "psd/layout.h"
#include "psd/stream.h"

namespace pxpsd {

// ---- The header and the image data ------------------------------------------

struct ImageData {
    FileHeader header{};
    uint16_t compression = 0;
    int64_t dataStart = 0;  // right after the compression code
    int64_t dataEnd = 0;    // ZIP only: the end of the file, where the stream must end
};

// RC_BAD_FORMAT for a version-2 header wider or taller than that version
// allows; version-1 headers are taken as they are.
int32_t checkVersionLimits(const FileHeader& h);

// The header at the reader's position: RC_BAD_FORMAT without the signature,
// for a version other than 1 and 2, or past checkVersionLimits.
int32_t readFileHeader(FileReader& in, FileHeader& h);

// Where the image resources' 4-byte length is.
inline int64_t resourcesPosition(const FileHeader& h) { return int64_t{kHeaderAndLengthSize} + h.colorModeLength; }

// Past the colour-mode data (the reader after the header) and past the
// image resources (the reader at their 4-byte length).
int32_t skipColorModeData(FileReader& in, const FileHeader& h);
int32_t skipResources(FileReader& in);

// Reads the layer-and-mask section's length (4 bytes, 8 in version 2) at
// the reader's position and skips the section. A version-1 length the
// kernel cannot reach fails as a skip or a later read does, RC_READ_FAILED;
// a version-2 length past the end of the file is RC_BAD_FORMAT.
int32_t skipLayerSection(FileReader& in, uint16_t version);

// From the file's start, where the reader must stand: the header (checked
// by checkVersionLimits), the sections and the compression code; the reader
// is left at dataStart.
int32_t locateImageData(FileReader& in, ImageData& out);

// ---- The layer-and-mask section -------------------------------------------------

// Where the layer records are: the position of the signed 16-bit count and
// the end of the body that holds it.
struct LayerInfoSpan {
    bool present = false;  // false: the file has no layer-and-mask data
    bool bounded = false;  // end is checked (global blocks and version 2)
    int64_t countPos = 0;
    int64_t end = 0;
    uint16_t version = 1;
};

// Absolute position of the layer-and-mask section (its length field).
int32_t findLayerSection(int32_t file, int64_t& sectionPos);

// Finds the layer records: the layer-info section when it holds any, else
// the first 'Lr16', 'Lr32' or 'Layr' global block, else (as files without
// such a block were always read) right after the layer-info length. Such a
// block whose length runs past its section is RC_BAD_FORMAT, and so is any
// version-2 length past its container. Leaves the file position as it was.
int32_t findLayerInfo(int32_t file, LayerInfoSpan& span);

// The layer count as stored (signed), or 0 when the file has no
// layer-and-mask data.
int32_t readLayerCount(int32_t file, int16_t& storedCount);

// The stored count at `span` (signed), 0 when the span holds none.
int32_t readLayerCountAt(int32_t file, const LayerInfoSpan& span, int16_t& storedCount);

// The file's version (1 or 2) as its header stores it.
int32_t readFileVersion(int32_t file, uint16_t& version);

}  // namespace pxpsd
