// A test host for fltLoad (the load tests', and the save tests' way to read
// back what they wrote): builds the request, collects every delivered row
// with its callback arguments, and snapshots the target's palette and
// fields as they are when the first row arrives (the load frees the
// target's palette before it returns).
#pragma once

#include <px/kernel.h>

#include <cstdint>
#include <string>
#include <vector>

#include "temp_files.h"

namespace pxtest {

struct DeliveredRow {
    int32_t flags = 0;
    int32_t index = 0;
    int32_t count = 0;
    int32_t requestFlags = 0;
    bool sameContext = false;
    bool sameBitmap = false;
    std::vector<uint8_t> bytes;  // bytesPerLine bytes of the row
};

struct TargetSnapshot {
    int32_t colors = -1;
    int32_t orientation = -1;
    int32_t pixelOrder = -1;
    int32_t lowBit = -1, highBit = -1, minValue = -1, maxValue = -1;
    std::vector<PaletteEntry> palette;  // `colors` entries, when a palette is set
};

struct LoadOutcome {
    int32_t result = 0;
    std::vector<DeliveredRow> rows;
    TargetSnapshot atFirstRow;
    BitmapHandle target{};  // as the load left it
    int32_t callbacks = 0;
};

struct LoadOptions {
    int32_t stopAtRow = -1;  // the callback returns stopResult on this row
    int32_t stopResult = 0;
    LayerInfo* layerInfo = nullptr;
    int32_t layerIndex = 0;
    bool nullName = false;
    bool nullCallback = false;
};

// A target record as the kernel sets one up; sample fields preset to -1 so
// that a test sees which ones the load wrote.
BitmapHandle makeTarget(int32_t width, int32_t height, int32_t bitsPerPixel);
// A record with exactly the given fields, for forms the kernel would refuse.
BitmapHandle rawTarget(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t bytesPerLine);

LoadOutcome runLoad(const std::string& path, const BitmapHandle& target, const LoadOptions& options = {});
// The same on a file of these bytes, which is removed afterwards.
LoadOutcome loadBytes(const Bytes& file, const BitmapHandle& target, const LoadOptions& options = {});

// Every resource of the load is back: no live allocation, no open file.
struct LeakCheck {
    int64_t allocations;
    int32_t files;
    LeakCheck();
    bool clean() const;
    std::string report() const;
};

}  // namespace pxtest
