// A host for the extension's layer pixel loads: opens the document, asks
// for one source, keeps the format and every row, and checks that nothing
// stays allocated or open afterwards.
#pragma once

#include <px/extension.h>
#include <px/kernel_testing.h>

#include <optional>
#include <string>
#include <vector>

#include "layer_host.h"
#include "temp_files.h"

namespace pxtest {

struct PixelAsk {
    int32_t source = PX_SOURCE_LAYER;
    int32_t index = 0;
    int32_t sampleFormat = 0;
    int32_t space = PX_SPACE_STORED;
    int32_t color = PX_COLOR_DEFAULT;
    uint32_t flags = PX_PIXELS_ALPHA;
    std::optional<Fault> fault;  // armed after the document is open
};

struct PixelOutcome {
    int32_t openResult = 0;
    int32_t result = 0;
    PxPixelFormat format{};
    bool formatBeforeRows = true;  // every row saw the format it was announced with
    std::vector<Bytes> rows;
    bool clean = false;
    std::string leaks;
    int64_t faultCalls = 0;  // calls of the faulted operation during the load
};

PixelOutcome loadPixelsAt(const std::string& path, const PixelAsk& ask);
PixelOutcome loadPixelsOf(const Bytes& file, const PixelAsk& ask);

}  // namespace pxtest
