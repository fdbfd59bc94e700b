// Where the layer records are. They live in the layer-info section, or, in
// 16- and 32-bit documents, in an 'Lr16', 'Lr32' or 'Layr' block among the
// global tagged blocks; both have the same body (signed count, records,
// channel data). The records themselves are read into the layer tree.
#pragma once

#include <cstdint>

namespace pxpsd {

// Where the layer records are: the position of the signed 16-bit count and
// the end of the body that holds it.
struct LayerInfoSpan {
    bool present = false;   // false: the file has no layer-and-mask data
    bool bounded = false;   // end is checked (global blocks and version 2)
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
