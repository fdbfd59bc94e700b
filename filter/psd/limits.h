// Every bound the module sets on what a file may ask of it, in one place,
// each with the reason it is there. Sizes the format itself fixes (a
// field's width, a side of 30,000 or 300,000 pixels) are in layout.h; here
// are the module's own choices, which keep a hostile file from costing
// unbounded memory or time.
//
// A limit that refuses a file says which it is: the code that refuses
// returns through refuse() (host/failure.h) with a short literal naming the
// bound, and the host shows that text (pxLastFailure) where a result code
// alone would send the reader after the wrong cause:
//
//     if (count > limits::kMostLayers) return refuse(RC_BAD_FORMAT, "more than 8,000 layers");
#pragma once

#include <cstdint>
#include <limits>

namespace pxpsd::limits {

// ---- The file and its sections ----------------------------------------

// ---- The composite image ------------------------------------------------

// ---- Layer records and channels -----------------------------------------

// ---- Rendering ----------------------------------------------------------

// ---- Saving ---------------------------------------------------------------

}  // namespace pxpsd::limits
