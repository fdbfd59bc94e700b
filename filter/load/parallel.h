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

}  // namespace pxpsd
