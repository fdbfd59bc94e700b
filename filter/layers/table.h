// The layer table: the layer count and, per layer record, its rectangle,
// channel count, mask rectangle and the file position of the record. The
// records live in the layer-info section, or, in 16- and 32-bit documents,
// in an 'Lr16', 'Lr32' or 'Layr' block among the global tagged blocks; both
// have the same body (signed count, records, channel data).
#pragma once

#include <cstdint>

namespace pxpsd {

struct LayerRecord {
    int64_t recordStart;  // absolute file position of the record's top value
    int32_t top;
    int32_t left;
    int32_t bottom;
    int32_t right;
    uint16_t channelCount;
    int32_t hasMask;
    int32_t maskTop;
    int32_t maskLeft;
    int32_t maskBottom;
    int32_t maskRight;
    // The second ("real") mask rectangle, which channel -3 covers; present
    // only in mask data of 36 bytes or more. All 0 without it.
    int32_t hasRealMask;
    int32_t realMaskTop;
    int32_t realMaskLeft;
    int32_t realMaskBottom;
    int32_t realMaskRight;
    // The file's version (1 or 2), which sets the widths of the record's
    // channel lengths and of its channels' run-length row counts.
    uint16_t version;
};

struct LayerTable {
    uint16_t layerCount = 0;           // written in count mode, read in fill mode
    LayerRecord* records = nullptr;    // null: count mode; else layerCount elements
};

// Where the layer records are: the position of the signed 16-bit count and
// the end of the body that holds it.
struct LayerInfoSpan {
    bool present = false;   // false: the file has no layer-and-mask data
    bool bounded = false;   // end is checked (global blocks and version 2)
    int64_t countPos = 0;
    int64_t end = 0;
    uint16_t version = 1;
};

// Count mode (records null): stores the absolute value of the stored layer
// count. Fill mode: fills records[0..layerCount). Leaves the file position as
// it found it on success.
int32_t readLayerTable(LayerTable& table, int32_t file);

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

// Fills table.records[0..table.layerCount) from the file's layer records.
int32_t readLayerRecords(int32_t file, LayerTable& table);

}  // namespace pxpsd
