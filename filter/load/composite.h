// Composite image decoding: the plane rows of the one row source
// (load/composite_rows.h) placed into one row per image row, converted
// where the colour mode needs it, finished by whoever asked and handed on
// in order, on the caller's thread or on the host's worker threads.
//
// Both loads of the merged image, fltLoad's and the extension's pixel load,
// are planned by planRows: which planes, how their rows are placed, whether
// a conversion runs and whether the rows go to the workers.
#pragma once

#include <px/records.h>
#include <px/results.h>

#include <cstddef>
#include <cstdint>

#include "base/guards.h"
#include "color/convert.h"
#include "load/composite_rows.h"
#include "psd/layout.h"

namespace pxpsd {

// How a plane row lands in the placed row.
enum class Placement {
    kReduce16,     // 16-bit CMYK or Lab: samples cut to 8 bits at the stride
    kCopyPlane0,   // stride 2, raw or 16-bit data: plane 0's bytes as they are
    kSplit16,      // 16-bit samples: both bytes, in file order, at the stride
    kWords16,      // 16-bit samples as native words at the stride (the pixel load)
    kInterleave,   // one byte per sample at the stride
    kFloat8,       // 32-bit floats as 8-bit display values at the stride
    kFloat16,      // 32-bit floats as 16-bit display values, big-endian, at the stride
    kReduceFloat,  // 32-bit CMYK or Lab: floats scaled to 8 bits for the converter
    kPlanes,       // plane rows one after another, as stored (the pixel load)
};

// Who the rows are for.
struct RowRequest {
    // fltLoad: the host's bitmap, whose form the rows take; null for the
    // pixel load, which takes the stored planes and shapes them itself.
    const BitmapHandle* target = nullptr;
    int32_t planes = 0;        // fltLoad: the used channels; pixels: planes read
    int32_t threads = 1;       // threads the host grants
    bool reopenable = false;   // the file has a name the workers can open
    bool nativeWords = false;  // pixels: 16-bit rows wanted as native words, planes in order
};

// Sizes and choices fixed once per load.
struct RowPlan {
    Placement placement = Placement::kInterleave;
    int16_t mode = 0;
    int32_t depth = 0;
    uint64_t planeRowBytes = 0;  // one stored plane row, unpacked
    int32_t planes = 0;          // planes placed for each row
    int32_t sourcePlanes = 0;    // planes the source follows (fltLoad's run-length data: every used one)
    int32_t stride = 0;          // bytes one pixel takes while planes are placed
    int32_t colorChannels = 0;   // float data: the planes that take the display curve
    uint64_t placedBytes = 0;    // how far into the placed row placement writes
    uint64_t outputRowSize = 0;  // the row as converted (CMYK and Lab)
    uint64_t outputBytes = 0;    // the placed row's buffer
    bool convert = false;
    int32_t targetStride = 0;  // the host's bytes per pixel
    int32_t pixels = 0;        // pixels a row converts
    uint32_t height = 0;       // rows to deliver
    int32_t blockRows = 1;     // rows one worker takes at a time
    int32_t threads = 0;       // workers; 0 decodes on the caller's thread
};

// Works out the plan. For fltLoad, RC_BAD_BITS_PER_PIXEL when the target's
// form (bits per pixel, width, bytesPerLine) cannot hold what the placement
// or the conversion would write: such a request is refused rather than cut.
int32_t planRows(const RowSource& source, const RowRequest& request, RowPlan& plan);

// Places plane c's unpacked row `src` into the placed row `out` as the
// plan's placement says.
void placePlaneRowAt(const RowPlan& plan, int32_t c, const uint8_t* src, uint8_t* out);

// Places row r of every planned plane from `rows` (the source, or a block
// of it) into `out`: rows that land as stored are unpacked in place, the
// rest pass through the source's plane row.
template <class Rows, class Row>
int32_t placeRow(Rows& rows, const RowPlan& plan, Row r, uint8_t* out) {
    const size_t stride = static_cast<size_t>(plan.stride);
    for (int32_t c = 0; c < plan.planes; ++c) {
        int32_t rc = RC_SUCCESS;
        if (plan.placement == Placement::kCopyPlane0) {
            rc = rows.read(c, r, out, 1);
        } else if (plan.placement == Placement::kPlanes) {
            rc = rows.read(c, r, out + plan.planeRowBytes * static_cast<uint64_t>(c), 1);
        } else if (plan.placement == Placement::kInterleave) {
            rc = rows.read(c, r, out + c, stride);
        } else {
            const uint8_t* src = nullptr;
            rc = rows.view(c, r, src);
            if (rc == RC_SUCCESS) placePlaneRowAt(plan, c, src, out);
        }
        if (rc != RC_SUCCESS) return rc;
    }
    return RC_SUCCESS;
}

// Where placed rows go. Rows are finished (when finishedBytes is not 0)
// on the thread that placed them, a slot's rows by one thread at a time,
// and delivered on the caller's thread, in order.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Bytes of one finished row; 0 delivers the placed row itself.
    virtual uint64_t finishedBytes() const { return 0; }
    // Working memory of slot 0 .. limits::kMostThreadedSlots - 1, before
    // any row is finished in it.
    virtual int32_t prepareSlot(int32_t slot) {
        (void)slot;
        return RC_SUCCESS;
    }
    virtual int32_t finish(int32_t slot, const uint8_t* placed, uint8_t* finished) {
        (void)slot;
        (void)placed;
        (void)finished;
        return RC_SUCCESS;
    }
    virtual int32_t deliver(uint8_t* row, uint32_t index) = 0;
};

// The buffers of one load on the caller's thread.
struct RowBuffers {
    KrnBlock<> placed;
    KrnBlock<> finished;
    KrnBlock<> scratch;
    void release() {
        placed.reset();
        finished.reset();
        scratch.reset();
    }
};

// The placed (zeroed: bytes no plane fills read as 0) and scratch rows of
// the plan; finished rows are the sink's to ask for when decoding starts.
int32_t allocateRows(const RowPlan& plan, RowBuffers& buffers);

// The conversion's view of one placed row.
ConvertTarget convertTarget(const RowPlan& plan, uint8_t* row, uint8_t* scratch);

// Decodes and delivers rows 0 to plan.height - 1 from the opened source,
// on the plan's workers when there are any and they start: RC_SUCCESS after
// the last row; otherwise the first failure, or the sink's result.
int32_t decodeRows(CompositeRows& rows, const RowPlan& plan, const Converter* converter, RowSink& sink,
                   const char* fileName, RowBuffers& buffers);

}  // namespace pxpsd
