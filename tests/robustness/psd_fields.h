// The places in a PSD file where a reader's arithmetic starts: every 16- and
// 32-bit count, length and size field the walk over the file meets, and the
// offsets where sections, resource blocks, layer records, channels and rows
// begin. Found by a walk of its own over the bytes, independent of the
// module's readers; the walk stops at the first field that does not fit.
#pragma once

#include <cstdint>
#include <vector>

namespace robust {

struct Field {
    uint64_t at;
    int width;  // 2 or 4
};

struct FileMap {
    std::vector<Field> fields;           // header, section lengths, resources, layers, tables
    std::vector<uint64_t> boundaries;    // where a structure or a row begins or ends
    std::vector<uint64_t> lengthFields;  // offsets of the section lengths (4 bytes)
    uint64_t imageData = 0;              // the compression code of the composite, 0 when not reached
    uint64_t layerData = 0;              // where the layers' channel data begin, 0 when not reached
};

// rowLimit: row boundaries taken per plane at the start (the rest thinned out).
FileMap mapFile(const std::vector<uint8_t>& file, int rowLimit = 48);

}  // namespace robust
