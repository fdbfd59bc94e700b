// Run-length packing of many rows on the worker threads the host grants,
// while the caller's thread fetches the rows (the host is only ever called
// from it) and a worker writes the packed rows in their order. A few
// batches of rows take turns: the caller fills one while the workers pack
// the next and write the oldest, so the memory is those batches whatever
// the image's size.
#pragma once

#include <cstdint>

namespace pxpsd {

// The two ends of a packing: rows in on the caller's thread, packed rows out
// on one thread at a time (a worker's, while the caller fetches later
// rows), both in index order. Nothing that fetch touches may be touched by
// put.
class PackedRowStream {
public:
    virtual ~PackedRowStream() = default;
    // Row `index` (rowBytes bytes) into `row`.
    virtual int32_t fetch(uint64_t index, uint8_t* row) = 0;
    // The packed form of row `index`.
    virtual int32_t put(uint64_t index, const uint8_t* packed, int32_t size) = 0;
};

// Whether packRowsInParallel would use workers for this many rows.
bool packsInParallel(int32_t threads, uint64_t rows, uint64_t rowBytes);

// Fetches, packs and puts rows 0 to rows - 1. The first failure of fetch
// or put ends it with that result; no row after a failed one is put. The
// packed rows are those packRow makes one at a time. A thread the kernel
// refuses leaves the work to those that started, or to the caller's thread
// alone; RC_NO_MEMORY when the batches cannot be had.
int32_t packRowsInParallel(PackedRowStream& stream, uint64_t rows, uint64_t rowBytes, int32_t threads);

}  // namespace pxpsd
