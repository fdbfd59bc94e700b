// Composites decoded on the worker threads the host grants: the row source
// finds each block of rows on the caller's thread (run-length rows by their
// byte counts, plain rows where their size puts them), workers read the
// blocks' bytes (each through a file handle of its own), place, convert and
// finish their rows ahead, while the caller's thread hands them on in
// order. A small ring of blocks bounds the memory. A failure on any worker
// ends the load with its result after the rows before it, exactly as the
// one-thread decoder would.
#pragma once

#include <cstdint>

#include "color/convert.h"
#include "load/composite.h"
#include "load/composite_rows.h"

namespace pxpsd {

// Decodes and delivers the plan's rows on plan.threads workers (at most
// limits::kMostWorkers) as decodeRows does: RC_SUCCESS, the first failure,
// or the sink's result. handled is false, and nothing was delivered, when
// no worker could start: the caller decodes on its own thread then. A
// kernel failure while the workers are set up (a file handle, memory) ends
// the load with its result.
int32_t decodeInParallel(CompositeRows& rows, const RowPlan& plan, const Converter* converter, RowSink& sink,
                         const char* fileName, bool& handled);

}  // namespace pxpsd
