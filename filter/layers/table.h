// The layer table: the layer count and, per layer record, its rectangle,
// channel count, mask rectangle and the file position of the record.
#pragma once

#include <cstdint>

namespace pxpsd {

struct LayerRecord {
    uint32_t recordStart;  // absolute file position of the record's top value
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
};

struct LayerTable {
    uint16_t layerCount = 0;           // written in count mode, read in fill mode
    LayerRecord* records = nullptr;    // null: count mode; else layerCount elements
};

// Count mode (records null): stores the absolute value of the stored layer
// count. Fill mode: fills records[0..layerCount). Leaves the file position as
// it found it on success.
int32_t readLayerTable(LayerTable& table, int32_t file);

// Absolute position of the layer-and-mask section (its 4-byte length).
int32_t findLayerSection(int32_t file, int64_t& sectionPos);

// The layer count as stored (signed), or 0 when the file has no
// layer-and-mask data.
int32_t readLayerCount(int32_t file, int16_t& storedCount);

// Fills table.records[0..table.layerCount) from the file's layer records.
int32_t readLayerRecords(int32_t file, LayerTable& table);

}  // namespace pxpsd
