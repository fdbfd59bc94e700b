// A host for layer loads through fltLoad: a target bitmap with storage of
// its own (so that a test sees whether the load freed it), a LayerInfo
// prefilled with a sentinel (so that a test sees which fields were written),
// a transparency bitmap, the delivered rows, and the balance of kernel
// allocations and open files once the host has given back its own bitmaps.
#pragma once

#include <px/kernel.h>
#include <px/kernel_testing.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "psd/tree.h"
#include "psd_builder.h"
#include "temp_files.h"

namespace pxtest {

inline constexpr uint8_t kLayerSentinel = 0xA5;

struct LayerRow {
    int32_t flags = 0;
    int32_t index = 0;
    int32_t count = 0;
    Bytes bytes;  // the target's bytesPerLine bytes
};

struct Fault {
    KrnTestOp op = KRN_TEST_ALLOC;
    int64_t n = 0;
    bool persistent = false;
};

struct LayerRequest {
    int32_t index = 0;
    int32_t bitsPerPixel = 24;
    int32_t width = 1, height = 1;  // of the target
    int32_t structSize = PX_LAYERINFO_STRUCT_SIZE;
    bool withTransparency = true;
    int32_t stopAtRow = -1;  // the callback answers stopResult on this row
    int32_t stopResult = 0;
    std::optional<Fault> fault;  // armed just before fltLoad, disarmed after
};

struct LayerOutcome {
    int32_t result = 0;
    std::vector<LayerRow> rows;
    LayerInfo info{};          // as the load left it
    bool targetFreed = false;  // the target's storage was released by the load
    bool transparencyFilled = false;
    int32_t transparencyWidth = 0, transparencyHeight = 0, transparencyBits = 0;
    Bytes transparency;  // its rows, width bytes each
    bool clean = false;  // no allocation and no file left behind
    std::string leaks;
    int64_t faultCalls = 0;  // calls of the faulted operation during the load
};

LayerOutcome loadLayerAt(const std::string& path, const LayerRequest& request);
LayerOutcome loadLayerOf(const Bytes& file, const LayerRequest& request);

// The name as UTF-16 up to its NUL (at most the field's 260 units).
std::u16string layerName(const LayerInfo& info);
// True when no byte of these fields was written.
bool untouched(const LayerInfo& info);

// Mask data: the rectangle, default colour and flags, padded to `total`
// bytes; with a real rectangle, the 36-byte form that holds it.
Bytes maskData(int32_t top, int32_t left, int32_t bottom, int32_t right, size_t total = 20);
Bytes maskDataWithReal(int32_t top, int32_t left, int32_t bottom, int32_t right, int32_t realTop, int32_t realLeft,
                       int32_t realBottom, int32_t realRight);
// One tagged block of the layer's additional information.
Bytes taggedBlock(const std::string& signature, const std::string& key, const Bytes& data);
// A 'luni' block holding these UTF-16 units.
Bytes unicodeNameBlock(const std::u16string& name, const std::string& signature = "8BIM");

// A channel over its own rectangle (the mask's, for instance).
LayerChannel sizedChannel(int16_t id, uint32_t width, uint32_t height, const Bytes& samples, uint16_t compression);
// width x height samples starting at `first`, counting up.
Bytes ramp(size_t count, uint8_t first, uint8_t step = 1);

// The stored count, then the records as the layer load reads them (the
// records only when the count is not 0 and was read).
struct LayerRecords {
    int32_t countResult = 0, fillResult = 0;
    uint16_t layerCount = 0;
    uint16_t version = 0;  // the widths the records were read at
    std::vector<pxpsd::TreeNode> records;
};
LayerRecords readLayerRecords(int32_t handle);

}  // namespace pxtest
