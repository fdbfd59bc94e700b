// Composite image decoding: the file's channel planes, raw or run-length
// coded, gathered row by row into interleaved output rows in the host's
// pixel form, converted where the colour mode needs it, and delivered.
//
// Only one output row and one stored row (packed or plain) are held at a
// time, whatever the image's size: each plane row is found with a seek.
#pragma once

#include <px/records.h>

#include <cstdint>

#include "host/guards.h"
#include "load/convert.h"
#include "psd/layout.h"

namespace pxpsd {

// What the decoder needs to know about the file.
struct CompositeSource {
    int32_t file = -1;
    uint32_t rows = 0;
    uint32_t columns = 0;
    int16_t depth = 0;
    int16_t mode = 0;
    int16_t channels = 0;      // the header's count: all planes, extra ones too
    int32_t usedChannels = 0;  // the planes that are read
    int64_t dataStart = 0;     // right after the compression code
    int64_t dataEnd = 0;       // ZIP: where the stream's bytes end
    bool raw = true;
    uint16_t compression = 0;  // the stored code; 2 and 3 are ZIP, the rest but 0 run-length
    int32_t rowCountBytes = 2; // one run-length row byte count (4 in version 2)
    int32_t colorChannels = 0; // float data: the planes that take the display curve
    bool wideTarget = false;   // float data: the host takes 16-bit samples
    int32_t stride = 0;        // bytes one pixel takes while planes are placed
    uint16_t version = kVersion; // how far into the file its readers may seek
};

// How a plane row lands in the output row.
enum class Placement {
    kReduce16,    // 16-bit CMYK or Lab: samples cut to 8 bits at the stride
    kCopyPlane0,  // stride 2, raw or 16-bit data: plane 0's bytes as they are
    kSplit16,     // 16-bit samples: both bytes, in file order, at the stride
    kWords16,     // 16-bit samples as native words at the stride (the pixel load's threads only)
    kInterleave,  // one byte per sample at the stride
    kFloat8,      // 32-bit floats as 8-bit display values at the stride
    kFloat16,     // 32-bit floats as 16-bit display values, big-endian, at the stride
    kReduceFloat, // 32-bit CMYK or Lab: floats scaled to 8 bits for the converter
};

// Sizes and choices fixed once per load.
struct RowPlan {
    Placement placement = Placement::kInterleave;
    uint64_t planeRowBytes = 0;    // one stored plane row, unpacked
    int32_t planes = 0;            // planes read for each row
    uint64_t placedBytes = 0;      // how far into the output row placement writes
    uint64_t outputRowSize = 0;    // the row as converted (CMYK and Lab)
    uint64_t outputBytes = 0;      // the row buffer handed to the host
    uint64_t packedBytes = 0;      // the compressed-row buffer
    bool planeBuffer = false;      // whether rows pass through a plane-row buffer
    bool convert = false;
    int32_t targetStride = 0;      // the host's bytes per pixel
};

// Works out the plan for this file and target. RC_BAD_BITS_PER_PIXEL when
// the target's form (bits per pixel, width, bytesPerLine) cannot hold what
// the placement or the conversion would write: such a request is refused
// rather than cut.
int32_t planComposite(const CompositeSource& source, const BitmapHandle& target, RowPlan& plan);

// The buffers of one load; the driver releases them last.
struct CompositeBuffers {
    KrnBlock<> output;
    KrnBlock<> packed;
    KrnBlock<> plane;
    KrnBlock<> scratch;
    void release() {
        output.reset();
        packed.reset();
        plane.reset();
        scratch.reset();
    }
};

// Places plane c's unpacked row `src` into the output row `out` as the
// plan's placement says.
void placePlaneRowAt(const CompositeSource& source, const RowPlan& plan, int32_t c, const uint8_t* src,
                     uint8_t* out);

// Decodes and delivers rows 0 to the target's height - 1. RC_SUCCESS after
// the last row; otherwise the first failure, or the callback's result.
int32_t loadComposite(const LoadRequest& request, const CompositeSource& source,
                      const RowPlan& plan, const Converter* converter, CompositeBuffers& buffers);

}  // namespace pxpsd
