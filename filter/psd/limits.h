// Every bound the module sets on what a file may ask of it, in one place,
// each with the reason it is there. Sizes the format itself fixes (a
// field's width, a side of 30,000 or 300,000 pixels) are in layout.h; here
// are the module's own choices, which keep a hostile file from costing
// unbounded memory or time.
#pragma once

#include <cstdint>
#include <limits>

namespace pxpsd::limits {

// ---- The file and its sections ----------------------------------------

// ---- The composite image ------------------------------------------------

// The most planes one composite row source follows: the header's channel
// limit, so every stored plane of a valid file can be asked for.
constexpr int32_t kMostCompositePlanes = 56;
// The most planes fltLoad places: colour and one transparency (CMYK and
// alpha); further channels are never read for the host's bitmap.
constexpr int32_t kMostHostPlanes = 5;
// The most planes the threaded decoder follows: each block keeps a few
// words per plane, and every load it takes places at most colour and alpha.
constexpr int32_t kMostThreadedPlanes = 5;
// Row byte counts read per call while the run-length data's starts are
// summed: a few kilobytes of stack, few enough kernel calls.
constexpr uint32_t kRowCountChunk = 2048;
// Blocks in the threaded decoder's ring: one per worker and a few spare.
constexpr int32_t kMostThreadedSlots = 8;
// Blocks beyond one per worker: the caller's thread hands one to the host
// while the workers fill the others.
constexpr int32_t kSpareThreadedSlots = 2;
// More workers than this gain nothing once the caller's thread, handing
// rows to the host, is the slower side; each costs a file handle and its
// blocks in the ring.
constexpr int32_t kMostWorkers = kMostThreadedSlots - kSpareThreadedSlots;
// Output bytes a block aims at: enough rows to make a worker's reads long,
// few enough that the ring stays small beside the host's own memory.
constexpr uint64_t kThreadedBlockBytes = 256 * 1024;
// The most rows in one block, whatever their size: bounds the tables of row
// byte counts a block holds.
constexpr int32_t kMostBlockRows = 64;
// ZIP data: compressed bytes read per call, and inflated bytes held as one
// block of rows (the inflater copies what each call makes into its window,
// so calls of one row each would copy every byte once more).
constexpr uint32_t kZipInputChunk = 64 * 1024;
constexpr uint64_t kZipBlockBytes = 128 * 1024;

// ---- Layer records and channels -----------------------------------------

// ---- Rendering ----------------------------------------------------------

// ---- Saving ---------------------------------------------------------------

}  // namespace pxpsd::limits
