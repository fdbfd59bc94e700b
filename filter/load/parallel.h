// Composites decoded on the worker threads the host grants
// (KrnGetThreadCount): the row byte counts give every packed row's place
// (plain rows are where their size puts them),
// so blocks of rows are read (each worker through a file handle of its own),
// unpacked and converted ahead, while the caller's thread hands them to the
// host in order. A small ring of blocks bounds the memory. A failure on any
// worker ends the load with its result after the rows before it, exactly
// as the one-thread decoder would.
#pragma once

#include <px/records.h>

#include <cstdint>

#include "load/composite.h"
#include "load/convert.h"

namespace pxpsd {

// Where plane c's row byte counts and packed rows start (row 0).
struct PackedPlanes {
    const int64_t* countStart = nullptr;
    const int64_t* dataStart = nullptr;
};

// The most blocks in flight at once: one per worker and a few spare.
constexpr int32_t kParallelMostSlots = 8;

// For loads that are not fltLoad's: each placed row (the planes
// interleaved at the source's stride, converted if the plan says so) is
// finished into the host's row on the worker that decoded it, and handed
// to the host on the caller's thread, in order.
class ParallelRowHook {
public:
    virtual ~ParallelRowHook() = default;
    // Bytes of one finished row.
    virtual uint64_t finishedBytes() const = 0;
    // Working memory of slot 0 .. kParallelMostSlots - 1, before any
    // worker starts; a slot's rows are only ever finished by one worker
    // at a time.
    virtual int32_t prepareSlot(int32_t slot) = 0;
    virtual int32_t finish(int32_t slot, const uint8_t* placed, uint8_t* finished) = 0;
    virtual int32_t deliver(const uint8_t* finished, int32_t row) = 0;
};

// Whether this load goes to the workers: more than one thread granted,
// plain or run-length rows of 8 bits or fewer a sample (run-length ones
// placed straight into the output row), a conversion (if any) that reads only this row's samples,
// and rows enough for more than one block.
bool runsInParallel(const LoadRequest& request, const CompositeSource& source, const RowPlan& plan);

// Decodes and delivers rows 0 to the target's height - 1 as loadComposite
// does: RC_SUCCESS, the first failure, or the callback's result. handled
// is false, and nothing was delivered, when the workers could not be set
// up (a file handle, memory or a thread refused): the caller decodes on its
// own thread then.
int32_t loadCompositeInParallel(const LoadRequest& request, const CompositeSource& source,
                                const RowPlan& plan, const Converter* converter, const PackedPlanes& planes,
                                bool& handled);

// The same for a hook's rows, on up to `threads` workers: request gives
// only the file's name and the image's size (bitmap width and height).
// Source and plan are the caller's: plain or run-length rows of 8 or 16
// bits, placed by kInterleave, kSplit16, kWords16 or kCopyPlane0; planes gives the
// run-length cursors (ignored for plain rows).
bool hookRunsInParallel(int32_t threads, const CompositeSource& source, const RowPlan& plan, int32_t height);
int32_t loadRowsInParallel(const LoadRequest& request, const CompositeSource& source, const RowPlan& plan,
                           const PackedPlanes& planes, int32_t threads, ParallelRowHook& hook, bool& handled);

}  // namespace pxpsd
